#pragma once
// A nesting limit for JSON from outside. Parsing itself is iterative, but
// copying, comparing and dumping a value recurse once per level, so a deep
// enough record (tens of thousands of levels) overflows the stack.
#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace quenlo {

// Far above any real record.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// JSON nested deeper than a limit.
class JsonTooDeep : public ValueError {
 public:
  using ValueError::ValueError;
};

// True when arrays/objects in `text` nest deeper than `limit` (text inside
// strings does not count). Malformed text is left to the parser.
bool json_text_deeper_than(std::string_view text, std::size_t limit);

// Like Json::parse, but text nested deeper than `max_depth` is refused with
// JsonTooDeep before any value is built.
template <class Json = nlohmann::json>
Json parse_json_bounded(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
  if (json_text_deeper_than(text, max_depth))
    throw JsonTooDeep("nested deeper than " + std::to_string(max_depth) + " levels");
  return Json::parse(text);
}

// True when `value` nests deeper than `limit` (a scalar has depth 0, [] 1).
// Walks without recursion, so any depth is safe to ask about.
template <class Json>
bool json_deeper_than(const Json& value, std::size_t limit) {
  struct Item {
    const Json* v;
    std::size_t depth;
  };
  std::vector<Item> stack{{&value, 0}};
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (!item.v->is_structured()) continue;
    const std::size_t depth = item.depth + 1;
    if (depth > limit) return true;
    for (const auto& child : *item.v) stack.push_back({&child, depth});
  }
  return false;
}

}  // namespace quenlo
