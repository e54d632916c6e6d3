#pragma once
// The error kinds the system raises on purpose (the expected failures are
// return values).
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quenlo {

// A value of the wrong kind reached an operation (a JSON value that is not a
// map, a run id that is not text, ...).
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An invalid setting or value, with a fixed message.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The kind of a JSON value as a type error names it: "null", "a string", ...
inline std::string kind_name(nlohmann::json::value_t type) {
  switch (type) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::binary: return "binary data";
    case nlohmann::json::value_t::discarded: return "nothing";
    default: return "a number";
  }
}
inline std::string kind_name(const nlohmann::json& v) { return kind_name(v.type()); }
inline std::string kind_name(const nlohmann::ordered_json& v) { return kind_name(v.type()); }

}  // namespace quenlo
