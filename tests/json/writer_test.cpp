#include "json/writer.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus.hpp"
#include "json/reader.hpp"

namespace json {
namespace {

using namespace std::string_literals;

std::string escaped(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

std::string compact(std::string_view raw) {
  std::string out;
  appendRaw(out, raw);
  return out;
}

/// The decoded content of a raw value, written one fixed way: compares what two texts mean
/// regardless of whitespace and of how their strings are escaped.
std::string canonical(std::string_view raw) {
  std::string out;
  switch (kindOf(raw)) {
    case Kind::String:
      appendString(out, decodeString(raw));
      break;
    case Kind::Object: {
      out += '{';
      const auto members = objectMembers(raw).value();
      for (const auto& m : members) {
        appendString(out, m.key);
        out += ':' + canonical(m.value) + ',';
      }
      out += '}';
      break;
    }
    case Kind::Array: {
      out += '[';
      const auto elements = arrayElements(raw).value();
      for (const auto e : elements) out += canonical(e) + ',';
      out += ']';
      break;
    }
    default:
      out = raw;
  }
  return out;
}

TEST(Writer, EscapesStringsOneExactWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x0b\x1f"s, R"("\u0001\u000b\u001f")"},  // lower-case hex
      {"a\0b"s, R"("a\u0000b")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\x7f", "\"\x7f\""},  // DEL as it is
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // a neighbour of U+2028 is not escaped
      // Each byte that is not part of a valid sequence is one \ufffd.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                        // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},              // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},              // surrogate in UTF-8
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},                        // truncated U+2028
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},              // truncated at the end
      {"\xf0\x9f\x98z", R"("\ufffd\ufffd\ufffdz")"},            // truncated in the middle
      {"\xc3\xa9\xc3", "\"\xc3\xa9\\ufffd\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(escaped(text), json) << text;
}

// The fast scan reads 16 bytes at a time; every lane and the byte-wise tail must see a
// byte that needs escaping.
TEST(Writer, EscapesAtEveryPosition) {
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string head(i, 'a');
    const std::string tail(40 - i, 'b');
    EXPECT_EQ(escaped(head + "<" + tail), "\"" + head + "\\u003c" + tail + "\"") << i;
    EXPECT_EQ(escaped(head + "\xff" + tail), "\"" + head + "\\ufffd" + tail + "\"") << i;
    EXPECT_EQ(escaped(head + "\x1f" + tail), "\"" + head + "\\u001f" + tail + "\"") << i;
    EXPECT_EQ(escaped(head + "\xc3\xa9" + tail), "\"" + head + "\xc3\xa9" + tail + "\"") << i;
  }
}

TEST(Writer, CompactsRawTextKeepingEverythingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "null"},
      {" { \"a\" : [ 1 , 2.50 , -0 , 1E6, 1e-999 ] ,\n\t\"a\" : null } \r\n", R"({"a":[1,2.50,-0,1E6,1e-999],"a":null})"},
      {"{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},  // key order kept
      {"[ \" a  b \" , \"\\t\" ]", R"([" a  b ","\t"])"},
      {R"(["a\" b" , "\\" , 1])", R"(["a\" b","\\",1])"},
      {R"("\u003C\/\u00E9\ud800\u2028")", R"("\u003C\/\u00E9\ud800\u2028")"},  // escapes as written
      {"\"<tag> & </tag>\"", R"("\u003ctag\u003e \u0026 \u003c/tag\u003e")"},
      {"[\"\xe2\x80\xa8\", \"\xe2\x80\xa9\"]", R"(["\u2028","\u2029"])"},
      {"\"\xe2\x82\xac\xe2\x80\xaa\xe2\"", "\"\xe2\x82\xac\xe2\x80\xaa\xe2\""},
      {"[\"\xff\xed\xa0\x80\xc0\xaf\" ]", "[\"\xff\xed\xa0\x80\xc0\xaf\"]"},  // invalid UTF-8 kept
      {"{\"<\" : \"x\"}", R"({"\u003c":"x"})"},
      {"\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& [raw, compacted] : cases) {
    ASSERT_TRUE(parse(raw).has_value() || raw.empty()) << raw;
    EXPECT_EQ(compact(raw), compacted) << raw;
  }
}

TEST(Writer, CompactsAtEveryPosition) {
  for (std::size_t i = 0; i < 40; ++i) {
    const std::string head(i, '1');
    const std::string tail(40 - i, '2');
    EXPECT_EQ(compact("[" + head + " ,\n" + tail + "]"), "[" + head + "," + tail + "]") << i;
    const std::string a(i, 'a');
    const std::string b(40 - i, 'b');
    EXPECT_EQ(compact("\"" + a + "&" + b + "\""), "\"" + a + "\\u0026" + b + "\"") << i;
    EXPECT_EQ(compact("\"" + a + "\xe2\x80\xa9" + b + "\""), "\"" + a + "\\u2029" + b + "\"") << i;
    EXPECT_EQ(compact("\"" + a + "\xe2\x80\x94\xe2\x84\xa8" + b + "\""), "\"" + a + "\xe2\x80\x94\xe2\x84\xa8" + b + "\"") << i;
    EXPECT_EQ(compact("\"" + a + "\\\"" + b + "\" "), "\"" + a + "\\\"" + b + "\"") << i;
    EXPECT_EQ(compact("[\"" + a + "\"  ,  \"" + b + "\"]"), "[\"" + a + "\",\"" + b + "\"]") << i;
  }
}

TEST(Writer, AppendsToWhatIsThere) {
  std::string out = "x=";
  appendRaw(out, " [ 1 ] ");
  appendString(out, "y");
  appendRaw(out, "");
  EXPECT_EQ(out, R"(x=[1]"y"null)");
}

// Into memory that is neither cleared nor grown: the very bytes appendRaw appends, or
// nothing when the escapes need more room than there is.
TEST(Writer, WritesRawTextIntoFixedRoomAsAppendRawDoes) {
  const std::vector<std::string> fits = {
      "",  "{\"a\" : [1, 2.50]}\n", "\"<tag> & </tag>\"", "[\"\xe2\x80\xa8\"]", std::string(1000, '7'),
      "\"" + std::string(3000, 'x') + std::string(100, '&') + "\"",
  };
  for (const std::string& raw : fits) {
    const std::size_t room = rawRoomFor(raw.size()) + 1024;  // with room for the escapes
    std::string memory(room, '\xcc');  // what was there before must not matter
    const auto written = writeRaw(memory.data(), room, raw);
    ASSERT_TRUE(written.has_value()) << raw.substr(0, 40);
    EXPECT_EQ(memory.substr(0, *written), compact(raw)) << raw.substr(0, 40);
  }
  const std::string manyEscapes = "\"" + std::string(200, '<') + "\"";
  std::string memory(rawRoomFor(manyEscapes.size()), ' ');
  EXPECT_FALSE(writeRaw(memory.data(), memory.size(), manyEscapes).has_value());
  EXPECT_FALSE(writeRaw(memory.data(), rawRoomFor(10) - 1, "[1, 2, 3 ]").has_value());
  const std::string noEscapes = "[\"" + std::string(1000, 'x') + "\"]";
  std::string exact(rawRoomFor(noEscapes.size()), ' ');
  EXPECT_EQ(writeRaw(exact.data(), exact.size(), noEscapes), noEscapes.size());
}

void expectCompactionProperties(std::string_view name, std::string_view text) {
  const std::string once = compact(text);
  const auto reparsed = parse(once);
  ASSERT_TRUE(reparsed.has_value()) << name << ": " << reparsed.error().message();
  EXPECT_EQ(compact(once), once) << name;
  EXPECT_EQ(canonical(parse(text)->value), canonical(reparsed->value)) << name;
}

TEST(WriterProperty, CompactionIsIdempotentAndKeepsTheValue) {
  const std::vector<std::string> cases = {
      " { \"a\" : [ 1 , { \"<\" : \"&\\u0026\" } ] , \"b\" : \"\xe2\x80\xa8 \xff\" } ",
      "[ \"\\\\\" , \"\\\"<>\" , -1.5e+3 , true , false , null , { } , [ ] ]",
      "\"\\ud800 \\udc00 \xed\xa0\x80\"",
  };
  for (const auto& c : cases) expectCompactionProperties(c, c);

  const auto dir = testing::corpusDir();
  if (dir.empty()) GTEST_SKIP() << "JSONTestSuite not found at " << MCPB_JSONTESTSUITE_DIR;
  for (const auto& f : testing::loadCorpus(dir, "")) {
    if (parse(f.text)) expectCompactionProperties(f.name, f.text);
  }
}

TEST(Writer, WritesDynamicValuesWithSortedKeys) {
  Value v;
  v["b"] = 1;
  v["a"] = "x";
  v["\xc3\xa9"] = true;  // bytes above 0x7f sort after ASCII
  v["~"] = false;
  v["B"] = nullptr;
  v[""] = Value::Array{};
  v["obj"] = Value::Object{};
  v["n"] = Value::Number{"1.50"};
  v["<"] = Value::Array{Value(std::int64_t{-32601}), Value("\n"), Value()};
  EXPECT_EQ(toString(v),
            R"({"":[],"\u003c":[-32601,"\n",null],"B":null,"a":"x","b":1,"n":1.50,"obj":{},"~":false,)"
            "\"\xc3\xa9\":true}");

  EXPECT_EQ(toString(Value()), "null");
  EXPECT_EQ(toString(Value(Value::Object{})), "{}");
  EXPECT_EQ(toString(Value(Value::Array{})), "[]");
  EXPECT_EQ(toString(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(toString(Value("\x1f\xff")), R"("\u001f\ufffd")");
}

}  // namespace
}  // namespace json
