#include "check/quoting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace check {
namespace {

struct QuotingCase {
  std::string name;
  std::string text;
  std::string quoted;     // visiblyQuoted
  std::string shellWord;  // shellWord
};

TEST(Quoting, EveryCharacterShows) {
  const QuotingCase cases[] = {
      {"Plain", "/tmp/app.sock", R"("/tmp/app.sock")", "'/tmp/app.sock'"},
      {"Empty", "", R"("")", "''"},
      {"TrailingSpaceAgainstTheQuote", "/tmp/token ", R"("/tmp/token ")", "'/tmp/token '"},
      {"LeadingSpaceAgainstTheQuote", " /tmp/token", R"(" /tmp/token")", "' /tmp/token'"},
      {"QuotesAndBackslash", R"(/a"b\c'd)", R"("/a\"b\\c'd")", R"('/a"b\c'\''d')"},
      {"LineFeedTabReturn", "/a\nb\tc\rd", R"("/a\nb\tc\rd")", R"($'/a\nb\tc\rd')"},
      {"OtherControls", std::string("/a\x1b[31m\x7f") + '\0' + "b", R"("/a\u001b[31m\u007f\u0000b")",
       R"($'/a\x1b[31m\x7f\x00b')"},
      {"NoBreakSpace", "/tmp/token\xC2\xA0", R"("/tmp/token\u00a0")", R"($'/tmp/token\xc2\xa0')"},
      {"ZeroWidthSpaceBeforeADigit", "/t\xE2\x80\x8B" "1", R"("/t\u200b1")", R"($'/t\xe2\x80\x8b1')"},
      {"ByteOrderMark", "\xEF\xBB\xBF/t", R"("\ufeff/t")", R"($'\xef\xbb\xbf/t')"},
      {"RightToLeftOverride", "/t\xE2\x80\xAEgpj.exe", R"("/t\u202egpj.exe")", R"($'/t\xe2\x80\xaegpj.exe')"},
      {"TagCharacter", "/t\xF3\xA0\x80\x81", R"("/t\U000e0001")", R"($'/t\xf3\xa0\x80\x81')"},
      {"C1Control", "/t\xC2\x85", R"("/t\u0085")", R"($'/t\xc2\x85')"},
      {"VisibleUnicodeStays", "/Users/j\xC3\xB6rg/\xE6\x97\xA5", "\"/Users/j\xC3\xB6rg/\xE6\x97\xA5\"",
       "'/Users/j\xC3\xB6rg/\xE6\x97\xA5'"},
      {"InvalidUtf8", "/t\xFF\xC3", R"("/t\xff\xc3")", R"($'/t\xff\xc3')"},
      {"OverlongSlash", "/t\xC0\xAF", R"("/t\xc0\xaf")", R"($'/t\xc0\xaf')"},
      {"QuoteBesideAnInvisible", "it's\xC2\xA0", R"("it's\u00a0")", R"($'it\'s\xc2\xa0')"},
  };
  for (const QuotingCase& c : cases) {
    EXPECT_EQ(visiblyQuoted(c.text), c.quoted) << c.name;
    EXPECT_EQ(shellWord(c.text), c.shellWord) << c.name;
  }
}

// The report's lines escape what the bridge's log lines escape, and keep every other byte.
TEST(Quoting, VisibleLineEscapesAsTheLogDoes) {
  EXPECT_EQ(visibleLine(std::string("a\nb\r\t\x1b\x7f") + '\0' + "\xC2\xA0\\\"\xFF"),
            std::string(R"(a\nb\r\t\u001b\u007f\u0000)") + "\xC2\xA0\\\"\xFF");
  EXPECT_EQ(visibleLine("c1\xC2\x9B" "31m ls\xE2\x80\xA8ps\xE2\x80\xA9 rtl\xE2\x80\xAE iso\xE2\x81\xA6"),
            R"(c1\u009b31m ls\u2028ps\u2029 rtl\u202e iso\u2066)");
}

}  // namespace
}  // namespace check
