/*
 * Builds a child's environment: environ is copied into owned strings without secret variables or
 * those an override replaces, then the overrides are appended and the pointer array is made.
 */
#include "common/child_env.h"

extern char** environ;

namespace quenlo {

namespace {
// Without '=' find gives npos, so the whole entry is the name.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }
}  // namespace

bool is_secret_variable(std::string_view name) {
  if (!name.starts_with("QUENLO_")) return false;
  for (std::string_view suffix : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"})
    if (name.ends_with(suffix)) return true;
  return false;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ChildEnvironment::ChildEnvironment(const std::vector<std::string>& overrides) {
  auto overridden = [&](std::string_view name) {
    for (const auto& o : overrides)
      if (name_of(o) == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view name = name_of(*e);
    if (is_secret_variable(name) || overridden(name)) continue;
    entries_.emplace_back(*e);
  }
  for (const auto& o : overrides) entries_.push_back(o);
  // Must come last: growing entries_ can move its strings and leave earlier pointers dangling.
  pointers_ = c_strings(entries_);
}

}  // namespace quenlo
