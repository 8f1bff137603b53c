/*
 * Checks the pre-pass that turns commented JSON into strict JSON by overwriting comments, trailing
 * commas and a byte order mark with spaces. Because the pass keeps the text's length, an offset in
 * the blanked text is also an offset in the original. The tests confirm the result parses with
 * json::parse, and that a parse error still points at the faulty byte. They also check
 * firstLenientSpot, which compares the original with the blanked text, and positionAt, which turns
 * an offset into a line and column.
 */
#include "check/commented_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/reader.hpp"

namespace check {
namespace {

// One pre-pass case: the input text and the exact text it must become.
struct BlankCase {
  std::string name;
  std::string text;
  std::string plain;  // what the pre-pass makes of it: the same length, byte for byte
};

TEST(CommentedJson, BlanksCommentsAndTrailingCommasInPlace) {
  // In "[1,,]" only the comma before the bracket is blanked, and an unterminated block comment is
  // left untouched so the parser can refuse it.
  const BlankCase cases[] = {
      {"PlainJsonUnchanged", R"({"a":[1,2],"b":{}})", R"({"a":[1,2],"b":{}})"},
      {"LineComment", "{// servers\n\"a\":1}", "{          \n\"a\":1}"},
      {"LineCommentAtTheEnd", "{}// end", "{}      "},
      {"BlockCommentKeepsLineFeeds", "{/* a\nb */\"a\":1}", "{    \n    \"a\":1}"},
      {"CommentMarksInsideStringsStay", R"({"u":"http://x/*y*/"})", R"({"u":"http://x/*y*/"})"},
      {"EscapedQuoteDoesNotEndTheString", R"({"a":"\"//"})", R"({"a":"\"//"})"},
      {"TrailingCommaInObject", R"({"a":1,})", R"({"a":1 })"},
      {"TrailingCommaInArrayBeforeSpace", "[1,2,\n ]", "[1,2 \n ]"},
      {"TrailingCommaBeforeComment", "{\"a\":1, // last\n}", "{\"a\":1         \n}"},
      {"CommaInsideStringStays", R"({"a":",}"})", R"({"a":",}"})"},
      {"InnerCommaStays", R"([1,,])", R"([1, ])"},
      {"ByteOrderMark", "\xEF\xBB\xBF{}", "   {}"},
      {"UnterminatedBlockCommentStays", "{/* open", "{/* open"},
  };
  for (const BlankCase& c : cases) {
    const std::string plain = blankCommentsAndTrailingCommas(c.text);
    EXPECT_EQ(plain, c.plain) << c.name;
    // Equal sizes are what let error offsets and lenient spots index the original text.
    EXPECT_EQ(plain.size(), c.text.size()) << c.name;
  }
}

// What VS Code writes reads as JSON afterwards; what no JSON reader takes is still refused
// where it is.
TEST(CommentedJson, ResultReadsAsJsonOrFailsWhereTheFileIsWrong) {
  const std::string vscode = "// user mcp.json\n{\n  \"servers\": {\n    /* the bridge */\n"
                             "    \"velmarin\": { \"type\": \"stdio\", \"command\": \"/usr/bin/mcp-bridge\", },\n  },\n}\n";
  EXPECT_TRUE(json::parse(blankCommentsAndTrailingCommas(vscode)));

  const std::string unterminated = "{\"a\": 1 /* open";
  auto error = json::parse(blankCommentsAndTrailingCommas(unterminated)).error();
  // The open comment survives blanking, so parsing fails at its slash, offset 8, the same byte in
  // both texts.
  EXPECT_EQ(error.offset, unterminated.find('/'));
}

struct LenientCase {
  std::string name;
  std::string text;
  // No kind means the text holds nothing strict JSON refuses; the offset is then left at 0 and not
  // checked.
  std::optional<LenientKind> kind;
  std::size_t offset = 0;
};

// What a host that reads strict JSON refuses, and where the first of it is.
TEST(CommentedJson, FirstLenientSpotIsWhatStrictJsonRefuses) {
  const LenientCase cases[] = {
      {"Plain", R"({"a": [1, 2], "b": "//,}"})", std::nullopt},
      {"LineComment", "{\n  // x\n}", LenientKind::comment, 4},
      {"BlockComment", R"({"a": /* x */ 1})", LenientKind::comment, 6},
      {"TrailingCommaInAnObject", R"({"a": 1,})", LenientKind::trailingComma, 7},
      {"TrailingCommaInAList", R"({"a": [1, ]})", LenientKind::trailingComma, 8},
      {"ByteOrderMark", "\xEF\xBB\xBF{}", LenientKind::byteOrderMark, 0},
      {"CommentBeforeATrailingComma", "{\"a\": 1 /* c */,}", LenientKind::comment, 8},
  };
  for (const LenientCase& c : cases) {
    const auto spot = firstLenientSpot(c.text, blankCommentsAndTrailingCommas(c.text));
    ASSERT_EQ(spot.has_value(), c.kind.has_value()) << c.name;
    if (!spot) continue;
    EXPECT_EQ(spot->kind, *c.kind) << c.name;
    EXPECT_EQ(spot->offset, c.offset) << c.name;
  }
}

struct PositionCase {
  std::string name;
  std::string text;
  std::size_t offset;
  std::size_t line;
  std::size_t column;
};

TEST(CommentedJson, PositionIsLineAndCharacterColumnFromOne) {
  // Columns count UTF-8 characters. Byte 8 of "\"é€\" x" follows five characters, so it is column
  // 6. An offset past the end stops at the text's end.
  const PositionCase cases[] = {
      {"Start", "{}", 0, 1, 1},
      {"SameLine", "{ x", 2, 1, 3},
      {"AfterLineFeeds", "{\n\n  x", 5, 3, 3},
      {"AtALineFeed", "{\n", 1, 1, 2},
      {"ColumnCountsCharactersNotBytes", "\"\xC3\xA9\xE2\x82\xAC\" x", 8, 1, 6},
      {"PastTheEnd", "ab", 9, 1, 3},
  };
  for (const PositionCase& c : cases) {
    const TextPosition at = positionAt(c.text, c.offset);
    EXPECT_EQ(at.line, c.line) << c.name;
    EXPECT_EQ(at.column, c.column) << c.name;
  }
}

}  // namespace
}  // namespace check
