#pragma once
// Small file helpers shared by the subsystems.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quenlo {

// Appends `record` as one JSON object on one line (", " and ": " separators,
// keys in the record's order, non-ASCII as \u escapes), with one write() on an
// O_APPEND descriptor so concurrent writers never interleave within a line.
void append_jsonl(const std::filesystem::path& path, const nlohmann::ordered_json& record);

// The line append_jsonl writes, without the newline.
std::string jsonl_line(const nlohmann::ordered_json& record);

// Reads a whole file; throws std::system_error when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// The "plans" folder beside the loaded library (or program) that holds
// `address`, so the plans travel with it; under the current folder when that
// file cannot be told.
std::filesystem::path plans_dir_beside(const void* address);

}  // namespace quenlo
