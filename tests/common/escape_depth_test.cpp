// Escaping of outside text for printed lines, and the JSON nesting limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_limits.h"
#include "common/text.h"

namespace quenlo {
namespace {

// A raw line break in outside text could start a line that looks like the program's own. The
// two-byte controls count too: c2 85 is U+0085 and is escaped, while c2 a0 is U+00A0, just past
// that range, and stays. Backslashes are not doubled, so the output cannot be turned back
// reliably.
TEST(EscapeControl, ControlCharactersBecomeEscapesAndTheRestStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\n  OK: forged", "a\\r\\n  OK: forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"next\xc2\x85line \xc2\x9b", "next\\u0085line \\u009b"},
      {"Zo\xc3\xab \xc2\xa0 \xe2\x80\xa8 back\\slash", "Zo\xc3\xab \xc2\xa0 \xe2\x80\xa8 back\\slash"},
      {"cut \xc2", "cut \xc2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control(in), out) << in;
}

// For 2 levels this gives "[[]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonLimits, DepthIsCountedOutsideStringsAndRefusedBeforeBuilding) {
  EXPECT_FALSE(json_text_deeper_than(nested(512), 512));
  EXPECT_TRUE(json_text_deeper_than(nested(513), 512));
  // Depth reaches exactly 3 through the outer array, the object and the inner array. The brackets
  // in the string do not count, and its escaped quote does not end it.
  EXPECT_FALSE(json_text_deeper_than("[\"[[[[\\\"[[[\", {\"a\": [1]}]", 3));
  EXPECT_TRUE(json_text_deeper_than("[\"\\\\\", [[[1]]]]", 3));  // an escaped backslash ends no string
  EXPECT_EQ(parse_json_bounded(nested(512)).is_array(), true);
  EXPECT_THROW(parse_json_bounded(nested(60000)), JsonTooDeep);
  EXPECT_THROW(parse_json_bounded<nlohmann::ordered_json>("{\"a\": [[1]]}", 2), JsonTooDeep);
  EXPECT_THROW(parse_json_bounded("[1,"), nlohmann::json::parse_error);

  // Checking a built value never recurses, whatever its depth.
  const auto deep = nlohmann::ordered_json::parse("{\"id\": \"x\", \"params\": " + nested(60000) + "}");
  EXPECT_TRUE(json_deeper_than(deep, 512));
  EXPECT_FALSE(json_deeper_than(nlohmann::json::parse(nested(512)), 512));
  EXPECT_TRUE(json_deeper_than(nlohmann::json::parse(nested(513)), 512));
  // A plain value has depth 0.
  EXPECT_FALSE(json_deeper_than(nlohmann::json("text"), 0));
}

}  // namespace
}  // namespace quenlo
