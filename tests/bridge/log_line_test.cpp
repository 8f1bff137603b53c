#include "bridge/log_line.hpp"

#include <gtest/gtest.h>

namespace bridge {
namespace {

struct EscapeCase {
  std::string message;
  std::string line;
};

TEST(LogLine, PrefixesAndEscapesControlCharacters) {
  const EscapeCase cases[] = {
      {"", "[mcp-bridge] \n"},
      {"plain text: 50%s {}", "[mcp-bridge] plain text: 50%s {}\n"},
      {"a\nb\rc\td", "[mcp-bridge] a\\nb\\rc\\td\n"},
      {std::string("nul\0end", 7), "[mcp-bridge] nul\\u0000end\n"},
      {"\x1b[31mred\x7f", "[mcp-bridge] \\u001b[31mred\\u007f\n"},
      {"\x1f\x20~", "[mcp-bridge] \\u001f ~\n"},
      // Bytes from 0x80 up pass unchanged, UTF-8 or not.
      {"caf\xC3\xA9 \xFF\x80", "[mcp-bridge] caf\xC3\xA9 \xFF\x80\n"},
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
