/*
 * Builds the CSV in memory in two passes: the first gathers the keys seen in the users as columns,
 * the second looks these columns up in every user, so rows line up even when the users' keys
 * differ.
 */
#include "sync_tool/exporters/csv.h"

#include <algorithm>

namespace quenlo::sync_tool::exporters {

namespace {

void append_field(std::string& out, const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    // Doubling an inner quote keeps it from ending the field: a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string field_text(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw and
  // lose the whole CSV.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string users_csv(const std::vector<nlohmann::ordered_json>& users) {
  std::vector<std::string> columns;
  for (const auto& u : users) {
    if (!u.is_object()) continue;
    for (const auto& [k, _] : u.items())
      if (std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
  }
  std::string out;
  auto end_line = [&] { out += "\r\n"; };
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    append_field(out, columns[i]);
  }
  end_line();
  for (const auto& u : users) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      if (u.is_object()) {
        auto it = u.find(columns[i]);
        if (it != u.end()) append_field(out, field_text(*it));
      }
    }
    end_line();
  }
  return out;
}

}  // namespace quenlo::sync_tool::exporters
