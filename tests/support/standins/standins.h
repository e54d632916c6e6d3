#pragma once
// Stand-ins for OS tools this machine lacks (osascript, powershell,
// notify-send, launchctl): links to record-tool in a folder put first on
// PATH. Each call appends one JSON line to the record file; see record-tool
// for the variables that set its output, exit status and sleep.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quenlo::testing {

// tests/support/standins/record-tool of the source tree.
inline std::filesystem::path record_tool_path() {
  if (const char* src = std::getenv("QUENLO_SOURCE_DIR"); src && *src)
    return std::filesystem::path(src) / "tests/support/standins/record-tool";
  return std::filesystem::path(__FILE__).parent_path() / "record-tool";
}

// Makes dir/<tool> a link to record-tool for each tool; returns `dir`.
inline std::filesystem::path install_standins(const std::filesystem::path& dir,
                                              std::initializer_list<const char*> tools) {
  std::filesystem::create_directories(dir);
  for (const char* tool : tools) {
    std::filesystem::remove(dir / tool);
    std::filesystem::create_symlink(record_tool_path(), dir / tool);
  }
  return dir;
}

// PATH with `dir` first (and, when `keep_rest` is false, only the system
// folders after it, so real tools of the same name are not found).
inline std::string path_with(const std::filesystem::path& dir, bool keep_rest = true) {
  const char* old = std::getenv("PATH");
  std::string rest = keep_rest && old ? old : "/usr/bin:/bin";
  return dir.string() + ":" + rest;
}

// The records of the calls so far, oldest first ({"tool", "argv", "stdin",
// "pid", "env_names"}); none when the file does not exist.
inline std::vector<nlohmann::json> read_standin_records(const std::filesystem::path& record_file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_file);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace quenlo::testing
