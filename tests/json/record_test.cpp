#include "json/record.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace json {
namespace {

TEST(Record, EqualFoldIsAsciiPlusKelvinAndLongS) {
  struct Case {
    std::string key;
    std::string name;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"uri", "uri", true},
      {"URI", "uri", true},
      {"uRi", "URI", true},
      {"", "", true},
      {"\xe2\x84\xaa", "k", true},         // U+212A KELVIN SIGN
      {"\xe2\x84\xaa"
       "ey",
       "Key", true},
      {"\xc5\xbf", "s", true},              // U+017F LATIN SMALL LETTER LONG S
      {"me\xc5\xbf\xc5\xbf" "age", "MESSAGE", true},
      {"\xc5\xbf", "t", false},
      {"\xe2\x84\xaa", "x", false},
      {"uri", "ur", false},
      {"ur", "uri", false},
      {"\xc3\xa9", "e", false},             // nothing beyond those two folds
      {"\xc4\xb0", "i", false},             // U+0130 does not fold to i
      {"[", "{", false},                    // 0x20 apart, but not letters
      {"@", "`", false},
      {"_id", "_ID", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.key, c.name), c.equal) << c.key << " / " << c.name;
}

struct Request {
  std::string method;
  std::string uri;
  std::optional<std::string_view> params;
};

std::vector<Field> requestFields(Request& r) {
  return {{"method", textField(r.method)}, {"uri", textField(r.uri)}, {"params", rawField(r.params)}};
}

Result<void> readInto(Request& r, std::string_view text) {
  auto doc = parse(text);
  if (!doc) return tl::make_unexpected(doc.error());
  const auto fields = requestFields(r);
  return readMembers(doc->text, doc->members, fields);
}

TEST(Record, KeysFillFieldsByExactThenFoldedNameAndLaterWins) {
  struct Case {
    std::string text;
    std::string method;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {R"({"method":"a","uri":"u"})", "a", "u"},
      {R"({"METHOD":"a","URI":"u"})", "a", "u"},
      {R"({"method":"a","METHOD":"b"})", "b", ""},  // a folded key after an exact one still wins
      {R"({"Method":"b","method":"a"})", "a", ""},
      {R"({"\u212ai":"x","ur\u0130":"y","uri":"z"})", "", "z"},
      {R"({"method":"\u0041\n","unknown":{"deep":[1]},"uri":null})", "A\n", "keep"},
      {"{\"method\":\"x\",\"method\":null}", "x", "keep"},  // null leaves the field as it was
      {"{\"\xe2\x84\xaa\":1}", "", "keep"},
  };
  for (const auto& c : cases) {
    Request r;
    r.uri = c.uri == "keep" ? "keep" : "";
    ASSERT_TRUE(readInto(r, c.text).has_value()) << c.text;
    EXPECT_EQ(r.method, c.method) << c.text;
    EXPECT_EQ(r.uri, c.uri) << c.text;
  }
}

TEST(Record, KelvinSignAndLongSKeysMatch) {
  std::string kind;
  std::string size;
  const std::vector<Field> fields = {{"kind", textField(kind)}, {"size", textField(size)}};
  const auto doc = parse("{\"\\u212Aind\":\"k\",\"\xc5\xbfize\":\"s\"}");
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(readMembers(doc->text, doc->members, fields).has_value());
  EXPECT_EQ(kind, "k");
  EXPECT_EQ(size, "s");
}

TEST(Record, ExactNameBeatsAnEarlierFoldedField) {
  std::string upper;
  std::string lower;
  const std::vector<Field> fields = {{"ID", textField(upper)}, {"id", textField(lower)}};
  ASSERT_TRUE(readRecord(R"({"id":"1","Id":"2"})", fields).has_value());
  EXPECT_EQ(lower, "1");
  EXPECT_EQ(upper, "2");  // no exact field "Id": the first folded one
}

TEST(Record, WrongKindFailsTheRecordNamingKindAndKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"method":1})", R"(cannot read number into text field "method")"},
      {R"({"uri":"x","METHOD":[]})", R"(cannot read array into text field "METHOD")"},
      {R"({"method":{}})", R"(cannot read object into text field "method")"},
      {R"({"method":true})", R"(cannot read boolean into text field "method")"},
  };
  for (const auto& [text, message] : cases) {
    Request r;
    const auto read = readInto(r, text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message(), message);
  }
}

TEST(Record, ErrorsCarryTheCodeAndTheOffsetOfTheValue) {
  std::string uri;
  const std::vector<Field> inner = {{"uri", textField(uri)}};
  const std::vector<Field> outer = {
      {"resource", [&inner](std::string_view value) { return readRecord(value, inner); }},
  };
  struct Case {
    std::string text;
    ErrorCode code;
    std::size_t offset;
  };
  const Case cases[] = {
      {R"({"resource":{"uri":5}})", ErrorCode::WrongKind, 19},
      {R"({ "resource" : { "uri" : [1] } })", ErrorCode::WrongKind, 25},
      {R"({"resource":"x"})", ErrorCode::WrongKind, 12},
      {R"({"resource":{"uri":"a" "b"}})", ErrorCode::ExpectedMemberEnd, 23},
  };
  for (const Case& c : cases) {
    const auto read = readRecord(c.text, outer);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().code, c.code) << c.text;
    EXPECT_EQ(read.error().offset, c.offset) << c.text;
  }
}

TEST(Record, NestedReaderErrorsNameTheOuterKey) {
  std::string uri;
  const std::vector<Field> inner = {{"uri", textField(uri)}};
  const std::vector<Field> outer = {
      {"resource", [&inner](std::string_view value) { return readRecord(value, inner); }},
  };
  EXPECT_EQ(readRecord(R"({"resource":{"uri":5}})", outer).error().message(),
            R"(cannot read number into text field "uri" in field "resource")");
  EXPECT_EQ(readRecord(R"({"resource":"x"})", outer).error().message(),
            R"(cannot read string into an object in field "resource")");

  const std::vector<Field> named = {
      {"list", [](std::string_view) -> Result<void> {
         ParseError error = ParseError::wrongKind(Kind::String, Destination::ListField);
         error.fields.emplace_back("list");
         return tl::make_unexpected(std::move(error));
       }},
  };
  EXPECT_EQ(readRecord(R"({"LIST":"x"})", named).error().message(),
            R"(cannot read string into list field "list" in field "LIST")");
  EXPECT_EQ(readRecord(R"({"list":"x"})", named).error().message(), R"(cannot read string into list field "list")");
}

TEST(Record, ReadRecordTakesNullOrAnObject) {
  std::string method = "before";
  const std::vector<Field> fields = {{"method", textField(method)}};
  ASSERT_TRUE(readRecord("null", fields).has_value());
  EXPECT_EQ(method, "before");
  ASSERT_TRUE(readRecord(R"({ "method" : "after" })", fields).has_value());
  EXPECT_EQ(method, "after");
  EXPECT_EQ(readRecord("[1]", fields).error().message(), "cannot read array into an object");
  EXPECT_EQ(readRecord("\"x\"", fields).error().message(), "cannot read string into an object");
  EXPECT_EQ(readRecord("7", fields).error().message(), "cannot read number into an object");
}

TEST(Record, RawFieldKeepsExactText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"params":null})", "null"},
      {R"({"params": { "a" : [1, 2.0] } })", R"({ "a" : [1, 2.0] })"},
      {R"({"params":"\u003c"})", R"("\u003c")"},
      {R"({"params":1,"PARAMS":-0.0e1})", "-0.0e1"},
  };
  for (const auto& [text, raw] : cases) {
    Request r;
    ASSERT_TRUE(readInto(r, text).has_value()) << text;
    ASSERT_TRUE(r.params.has_value()) << text;
    EXPECT_EQ(*r.params, raw);
  }
  Request absent;
  ASSERT_TRUE(readInto(absent, R"({"method":"m"})").has_value());
  EXPECT_FALSE(absent.params.has_value());
}

TEST(Record, RawTableUsesExactKeysAndLaterDuplicateWins) {
  const auto doc = parse(R"({"id":1,"ID":2,"id":"three","k\u0065y":[ ]})");
  ASSERT_TRUE(doc.has_value());
  const auto table = rawTable(doc->members);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("id"), "\"three\"");
  EXPECT_EQ(table.at("ID"), "2");
  EXPECT_EQ(table.at("key"), "[ ]");
}

}  // namespace
}  // namespace json
