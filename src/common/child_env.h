#pragma once
// The environment every child process gets (chromedriver and Chrome, the
// background daemon, any other tool): this process's own without the
// secrets of this system, which a child has no use for and might log.
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

// True for the variables that hold secrets of this system: QUENLO_API_KEY and
// any other QUENLO_* name ending in _KEY, _TOKEN, _SECRET or _PASSWORD.
bool is_secret_variable(std::string_view name);

// NULL-terminated pointers to the strings of `v`, for posix_spawn/execve;
// valid while `v` lives unchanged.
std::vector<char*> c_strings(std::vector<std::string>& v);

class ChildEnvironment {
 public:
  // The current environment without secret variables; each "NAME=value" of
  // `overrides` replaces a variable of that name or is added.
  explicit ChildEnvironment(const std::vector<std::string>& overrides = {});
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  // NULL-terminated, for posix_spawn/execve; valid while this object lives.
  char* const* envp() { return pointers_.data(); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace quenlo
