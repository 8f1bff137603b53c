#include "protocol/result_line.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "protocol/mcp_message.hpp"

namespace protocol {
namespace {

// The line built in place is the protocol's own response line, byte for byte.
TEST(ResultLineTest, IsTheProtocolsResponseLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"1", "{}"},
      {R"("a b")", R"({ "x" : [1, 2.50, "<&>"] })"},
      {" { \"k\" : 1 } ", "\"\xE2\x80\xA8 \xE2\x80\xA9\""},
      {"-1E+2", ""},  // no text: null
      {"null", "\"\\\" \\\\ \\u003c\""},
  };
  for (const auto& [id, result] : cases) {
    std::string built = "kept:";
    appendResultLine(built, id, result);
    const std::string expected =
        protocol::responseLine(protocol::McpResponse{id, protocol::McpResult(json::RawJson(result))});
    EXPECT_EQ(built, "kept:" + expected) << result;
  }
}

// passesUnchanged(x) must say exactly whether the writer leaves x as it is: compared with
// the writer itself on a table of edge cases and on many generated texts.
TEST(ResultLineTest, PassesUnchangedExactlyWhenTheWriterChangesNothing) {
  auto writerKeeps = [](const std::string& text) {
    std::string out;
    json::appendRaw(out, text);
    return out == text;
  };
  const std::string table[] = {
      "",
      "{}",
      "{ }",
      "[1,2]",
      "[1,\n2]",
      R"({"a":"<"})",
      R"({"a":"\u003c"})",
      R"({"a":"x\"<"})",
      R"({"a":"\\"})",
      R"("\\<")",
      "\"\xE2\x80\xA8\"",
      "\"\xE2\x80\xA7\"",
      "\"\xE2\x80\"",
      "\"\xE2\"",
      R"({"a":"with space"} )",
      R"("tab	inside")",
      "null",
      "\"&\"",
      "[\"a\",\"b>\"]",
  };
  for (const std::string& text : table) EXPECT_EQ(passesUnchanged(text), writerKeeps(text)) << text;

  // Texts made of the characters that matter, valid JSON or not: strings with escapes,
  // white space inside and outside them, the bytes of U+2028.
  const std::string alphabet[] = {"\"", "\\", " ", "\n", "<", ">", "&", "\xE2", "\x80", "\xA8", "\xA9", "a", "{", ":", "1"};
  std::mt19937 random(7);
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    // Short texts mix everything; long ones are mostly plain string bytes with a few of the
    // others, at any position of a 16-byte block.
    const bool longText = i % 2 == 1;
    const int length = 1 + static_cast<int>(random() % (longText ? 60 : 12));
    if (longText) text += '"';
    for (int j = 0; j < length; ++j) {
      text += longText && random() % 8 != 0 ? std::string("a") : alphabet[random() % std::size(alphabet)];
    }
    ASSERT_EQ(passesUnchanged(text), writerKeeps(text)) << text;
  }
}

}  // namespace
}  // namespace protocol
