#include "bridge/log_line.hpp"

#include <gtest/gtest.h>

namespace bridge {
namespace {

struct EscapeCase {
  std::string message;
  std::string line;
};

TEST(LogLine, PrefixesAndEscapesCharactersThatCouldForgeALine) {
  const EscapeCase cases[] = {
      {"", "[mcp-bridge] \n"},
      {"plain text: 50%s {}", "[mcp-bridge] plain text: 50%s {}\n"},
      {"a\nb\rc\td", "[mcp-bridge] a\\nb\\rc\\td\n"},
      {std::string("nul\0end", 7), "[mcp-bridge] nul\\u0000end\n"},
      {"\x1b[31mred\x7f", "[mcp-bridge] \\u001b[31mred\\u007f\n"},
      {"\x1f\x20~", "[mcp-bridge] \\u001f ~\n"},
      // Other characters from U+0080 up pass unchanged, and so do bytes that are not UTF-8.
      {"caf\xC3\xA9 \xFF\x80", "[mcp-bridge] caf\xC3\xA9 \xFF\x80\n"},
      // C1 controls, U+0080 to U+009F, around characters just outside them.
      {"\xC2" "A\xC2\x80\xC2\x85\xC2\x9B[31m\xC2\x9F\xC2\xA0", "[mcp-bridge] \xC2" "A\\u0080\\u0085\\u009b[31m\\u009f\xC2\xA0\n"},
      // Line and paragraph separators, and the bidirectional controls; U+2027, U+202F,
      // U+2065 and U+206A around them are left alone.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "[mcp-bridge] a\\u2028b\\u2029c\n"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "[mcp-bridge] \\u202a\\u202b\\u202c\\u202d\\u202e\n"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "[mcp-bridge] \\u2066\\u2067\\u2068\\u2069\n"},
      {"\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", "[mcp-bridge] \xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\n"},
      // A sequence cut short at the end, or broken by another byte, is not one of them.
      {"x\xC2", "[mcp-bridge] x\xC2\n"},
      {"x\xE2\x80", "[mcp-bridge] x\xE2\x80\n"},
      {"\xE2\n\xE2\x80\n", "[mcp-bridge] \xE2\\n\xE2\x80\\n\n"},
      {"\xE2\xE2\x80\xAE", "[mcp-bridge] \xE2\\u202e\n"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(logLine(c.message), c.line) << c.message;
}

struct CutCase {
  std::string name;
  std::string value;
  std::size_t limit;
  std::string shown;  // formatted: the bytes shown and the marker
};

TEST(Excerpt, CutsOutsideValuesWithAMarkerNeverInsideACharacter) {
  const std::string e = "\xC3\xA9";          // é, two bytes
  const std::string euro = "\xE2\x82\xAC";   // €, three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  const CutCase cases[] = {
      {"Shorter", "abc", 4, "abc"},
      {"ExactlyTheLimit", "abcd", 4, "abcd"},
      {"OneOver", "abcde", 4, "abcd...(+1 bytes)"},
      {"Empty", "", 0, ""},
      {"ZeroLimit", "abc", 0, "...(+3 bytes)"},
      {"TwoByteCharacterAcrossTheLimit", "abc" + e, 4, "abc...(+2 bytes)"},
      {"TwoByteCharacterEndsAtTheLimit", "ab" + e + "z", 4, "ab" + e + "...(+1 bytes)"},
      {"ThreeByteCharacterAcrossTheLimit", "ab" + euro + "z", 4, "ab...(+4 bytes)"},
      {"FourByteCharacterOneShort", "a" + smile, 4, "a...(+4 bytes)"},
      {"FourByteCharacterAtTheStart", smile + "z", 3, "...(+5 bytes)"},
      {"CharactersBeforeTheCutStay", e + e + e, 5, e + e + "...(+2 bytes)"},
      // Not UTF-8: cut where the limit falls.
      {"StrayContinuationBytes", "a\x80\x80\x80\x80\x80", 3, "a\x80\x80...(+3 bytes)"},
      {"CompleteCharacterThenStrayByte", "a" + e + "\x80z", 3, "a" + e + "...(+2 bytes)"},
      {"ControlCharactersCountAsOneByte", "\n\n\n\n", 2, "\n\n...(+2 bytes)"},
  };
  for (const CutCase& c : cases) EXPECT_EQ(fmt::format("{}", excerpt(c.value, c.limit)), c.shown) << c.name;
}

// What the log finally carries of a long, hostile value: the cut part, escaped.
TEST(LogLine, CutValueIsEscapedAfterTheCut) {
  const std::string method = "\x1b[2J" + std::string(1000, 'x');
  EXPECT_EQ(logLine(fmt::format("Received notification: {}", excerpt(method, 6))),
            "[mcp-bridge] Received notification: \\u001b[2Jxx...(+998 bytes)\n");
}

}  // namespace
}  // namespace bridge
