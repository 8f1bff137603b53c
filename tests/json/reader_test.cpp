#include "json/reader.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corpus.hpp"

namespace json {
namespace {

using namespace std::string_literals;

// Verdicts for the corpus files that the JSON grammar leaves to the reader: invalid UTF-8
// inside strings and unpaired surrogate escapes are accepted, numbers of any size are
// syntax only, depth is unlimited; a byte-order mark or UTF-16 text is not JSON here.
const std::map<std::string, bool> kImplementationDefined = {
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_UTF-8_invalid_sequence.json", true},
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_second_surrogate.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_500_nested_arrays.json", true},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

TEST(ReaderCorpus, AcceptsYRejectsNAndDecidesI) {
  const auto dir = testing::corpusDir();
  if (dir.empty()) GTEST_SKIP() << "JSONTestSuite not found at " << MCPB_JSONTESTSUITE_DIR;

  std::size_t seen = 0;
  for (const auto& f : testing::loadCorpus(dir, "y_")) {
    const auto doc = parse(f.text);
    EXPECT_TRUE(doc.has_value()) << f.name << ": " << doc.error().message();
    ++seen;
  }
  for (const auto& f : testing::loadCorpus(dir, "n_")) {
    EXPECT_FALSE(parse(f.text).has_value()) << f.name;
    ++seen;
  }
  std::size_t decided = 0;
  for (const auto& f : testing::loadCorpus(dir, "i_")) {
    const auto verdict = kImplementationDefined.find(f.name);
    if (verdict == kImplementationDefined.end()) {
      ADD_FAILURE() << "no verdict for " << f.name;
      continue;
    }
    ++decided;
    const auto doc = parse(f.text);
    EXPECT_EQ(doc.has_value(), verdict->second) << f.name << (doc ? "" : ": " + doc.error().message());
  }
  EXPECT_EQ(decided, kImplementationDefined.size());
  EXPECT_GT(seen, 250u);  // the corpus really was read
}

struct Valid {
  std::string text;
  Kind kind;
  std::string value;  // the value's slice, without surrounding whitespace
};

TEST(Reader, AcceptsValidDocuments) {
  const std::vector<Valid> cases = {
      {" {} ", Kind::Object, "{}"},
      {"\t\r\n[ ]\n", Kind::Array, "[ ]"},
      {"0", Kind::Number, "0"},
      {"-0.0e-0", Kind::Number, "-0.0e-0"},
      {"1.5E+10", Kind::Number, "1.5E+10"},
      {"123456789012345678901234567890", Kind::Number, "123456789012345678901234567890"},
      {"true", Kind::Boolean, "true"},
      {" false", Kind::Boolean, "false"},
      {"null ", Kind::Null, "null"},
      {R"("a\"\\\/\b\f\n\r\tz")", Kind::String, R"("a\"\\\/\b\f\n\r\tz")"},
      {R"("\u0000\uD800\udfff\uABCD")", Kind::String, R"("\u0000\uD800\udfff\uABCD")"},
      {"\"\xff\xc0\xaf\xed\xa0\x80\"", Kind::String, "\"\xff\xc0\xaf\xed\xa0\x80\""},  // invalid UTF-8 is fine
      {"\"\x7f\"", Kind::String, "\"\x7f\""},                                        // DEL is not a control
      {R"([1,[2,{"a":[{}]}],"x",null])", Kind::Array, R"([1,[2,{"a":[{}]}],"x",null])"},
      {"{ \"a\" : { \"b\" : [ ] } , \"\" : 1 }", Kind::Object, "{ \"a\" : { \"b\" : [ ] } , \"\" : 1 }"},
  };
  for (const auto& c : cases) {
    const auto doc = parse(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().message();
    EXPECT_EQ(doc->kind, c.kind) << c.text;
    EXPECT_EQ(doc->value, c.value) << c.text;
  }
}

struct Invalid {
  std::string text;
  std::string message;
  std::size_t offset;
};

TEST(Reader, RejectsInvalidDocumentsWithTextAndOffset) {
  const std::vector<Invalid> cases = {
      {"", "unexpected end of input at offset 0, expected a value", 0},
      {" \n ", "unexpected end of input at offset 3, expected a value", 3},
      {"1 2", "unexpected character '2' at offset 2, expected the end of input after the value", 2},
      {"{}{}", "unexpected character '{' at offset 2, expected the end of input after the value", 2},
      {"[1]x", "unexpected character 'x' at offset 3, expected the end of input after the value", 3},
      {"01", "unexpected character '1' at offset 1, expected no more digits after a leading zero", 1},
      {"[-012]", "unexpected character '1' at offset 3, expected no more digits after a leading zero", 3},
      {"-", "unexpected end of input at offset 1, expected a digit", 1},
      {"-a", "unexpected character 'a' at offset 1, expected a digit", 1},
      {"+1", "unexpected character '+' at offset 0, expected a value", 0},
      {".5", "unexpected character '.' at offset 0, expected a value", 0},
      {"1.", "unexpected end of input at offset 2, expected a digit after the decimal point", 2},
      {"1.e3", "unexpected character 'e' at offset 2, expected a digit after the decimal point", 2},
      {"1e+", "unexpected end of input at offset 3, expected a digit in the exponent", 3},
      {R"("a\x")", "unexpected character 'x' at offset 3, expected an escape character: one of \" \\ / b f n r t u", 3},
      {R"("\u12g4")", "unexpected character 'g' at offset 5, expected a hex digit in a \\u escape", 5},
      {R"("\u12")", "unexpected character '\"' at offset 5, expected a hex digit in a \\u escape", 5},
      {"\"a\nb\"", "unexpected control character U+000A at offset 2, expected control characters in a string to be escaped", 2},
      {"\"\x1f\"", "unexpected control character U+001F at offset 1, expected control characters in a string to be escaped", 1},
      {"\"abc", "unexpected end of input at offset 4, expected '\"' to close the string", 4},
      {"\"abc\\", "unexpected end of input at offset 5, expected an escape character", 5},
      {"[1,]", "unexpected character ']' at offset 3, expected a value", 3},
      {"[1 2]", "unexpected character '2' at offset 3, expected ',' or ']' after an array element", 3},
      {"[1", "unexpected end of input at offset 2, expected ',' or ']' after an array element", 2},
      {"{\"a\" 1}", "unexpected character '1' at offset 5, expected ':' after an object key", 5},
      {"{\"a\":1,}", "unexpected character '}' at offset 7, expected a string key", 7},
      {"{1:2}", "unexpected character '1' at offset 1, expected a string key or '}'", 1},
      {"{\"a\":1 \"b\":2}", "unexpected character '\"' at offset 7, expected ',' or '}' after an object member", 7},
      {"{\"a\":1]", "unexpected character ']' at offset 6, expected ',' or '}' after an object member", 6},
      {"tru", "unexpected end of input at offset 3, expected 'true'", 3},
      {"nulL", "unexpected character 'L' at offset 3, expected 'null'", 3},
      {"True", "unexpected character 'T' at offset 0, expected a value", 0},
      {"\xef\xbb\xbf{}", "unexpected byte 0xef at offset 0, expected a value", 0},  // a BOM is not whitespace
      {"\f1", "unexpected control character U+000C at offset 0, expected a value", 0},
      {"[\x00]"s, "unexpected control character U+0000 at offset 1, expected a value", 1},
  };
  for (const auto& c : cases) {
    const auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
    EXPECT_EQ(doc.error().offset, c.offset) << c.text;
  }
}

// The fast string scan reads 16 bytes at a time; a stop byte must be found in every lane
// and in the tail that is read one byte at a time.
TEST(Reader, FindsStringStopsAtEveryPosition) {
  for (std::size_t i = 0; i < 40; ++i) {
    std::string good = "\"" + std::string(40, 'a') + "\"";
    good.replace(1 + i, 1, "\\n");
    EXPECT_TRUE(parse(good).has_value()) << i;

    std::string bad = "\"" + std::string(40, 'a') + "\"";
    bad[1 + i] = '\t';
    const auto doc = parse(bad);
    ASSERT_FALSE(doc.has_value()) << i;
    EXPECT_EQ(doc.error().offset, 1 + i);

    std::string early = std::string(i + 2, 'a') + std::string(40, ' ');
    early.front() = early[i + 1] = '"';
    const auto closed = parse(early);
    ASSERT_TRUE(closed.has_value()) << i;
    EXPECT_EQ(closed->value.size(), i + 2);
  }
}

TEST(Reader, ReadsAMillionLevelsWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string open(kDepth, '[');
  const std::string close(kDepth, ']');

  const auto closed = parse(open + close);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->kind, Kind::Array);

  const auto unclosed = parse(open);
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(unclosed.error().offset, kDepth);

  const auto mismatched = parse(open + std::string(kDepth - 1, ']') + "}");
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().offset, 2 * kDepth - 1);

  // Objects and arrays interleaved, so the kind of every level is remembered.
  std::string mixed;
  for (std::size_t i = 0; i < kDepth / 2; ++i) mixed += "{\"a\":[";
  mixed += "1";
  for (std::size_t i = 0; i < kDepth / 2; ++i) mixed += "]}";
  EXPECT_TRUE(parse(mixed).has_value());
  mixed[mixed.size() - 2] = '}';  // the outermost array closed by a brace
  mixed[mixed.size() - 1] = ']';
  const auto swapped = parse(mixed);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().offset, mixed.size() - 2);
}

TEST(Reader, SlicesTopLevelMembersInOrder) {
  const std::string text = " { \"a\" : 1 , \"b\\u0041\":{\"x\":[1, 2]},\"a\":\"s\" ,\"\\ud800\":null} ";
  const auto doc = parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  ASSERT_EQ(doc->members.size(), 4u);
  EXPECT_EQ(doc->members[0].key, "a");
  EXPECT_EQ(doc->members[0].value, "1");
  EXPECT_EQ(doc->members[1].key, "bA");
  EXPECT_EQ(doc->members[1].value, "{\"x\":[1, 2]}");
  EXPECT_EQ(doc->members[2].key, "a");
  EXPECT_EQ(doc->members[2].value, "\"s\"");
  EXPECT_EQ(doc->members[3].key, "\xEF\xBF\xBD");
  EXPECT_EQ(doc->members[3].value, "null");

  EXPECT_TRUE(parse("[{\"a\":1}]")->members.empty());
  EXPECT_TRUE(parse("{}")->members.empty());
}

TEST(Reader, ObjectMembersAndArrayElementsOfRawValues) {
  const auto members = objectMembers("{\"k\" : [ 1 ] , \"v\":{}}");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "k");
  EXPECT_EQ((*members)[0].value, "[ 1 ]");
  EXPECT_EQ((*members)[1].value, "{}");

  const auto elements = arrayElements("[ 1 , [2, 3] ,{\"a\":[]}, \"x\" ,null]");
  ASSERT_TRUE(elements.has_value());
  EXPECT_EQ(*elements, (std::vector<std::string_view>{"1", "[2, 3]", "{\"a\":[]}", "\"x\"", "null"}));
  EXPECT_TRUE(arrayElements("[]")->empty());

  EXPECT_TRUE(objectMembers("null")->empty());
  EXPECT_TRUE(arrayElements("null")->empty());

  EXPECT_EQ(objectMembers("[1]").error().message(), "cannot read array into an object");
  EXPECT_EQ(objectMembers("\"x\"").error().message(), "cannot read string into an object");
  EXPECT_EQ(arrayElements("{}").error().message(), "cannot read object into an array");
  EXPECT_EQ(arrayElements("-1").error().message(), "cannot read number into an array");
  EXPECT_EQ(arrayElements("false").error().message(), "cannot read boolean into an array");
}

TEST(Reader, KindOfAndKindName) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"null", "null"},   {"true", "boolean"}, {"false", "boolean"}, {"-1", "number"}, {"0.5", "number"},
      {"\"\"", "string"}, {"[]", "array"},     {"{}", "object"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(kindName(kindOf(value)), name) << value;
}

TEST(Reader, DecodesStrings) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", "\0"s},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                       // a pair joins
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},                       // the highest pair
      {R"("\ud800")", fffd},                                          // lone high
      {R"("\udc00x")", fffd + "x"},                                   // lone low
      {R"("\ud888\u1234")", fffd + "\xE1\x88\xB4"},                   // high then a plain escape
      {R"("\ud800\ud800")", fffd + fffd},                             // two highs
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},         // a high, then a pair
      {R"("\udd1e\ud834")", fffd + fffd},                             // inverted pair
      {R"("\ud800\n")", fffd + "\n"},
      {"\"\xff\"", fffd},                                             // one per invalid byte:
      {"\"\xc0\xaf\"", fffd + fffd},                                  // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},                       // UTF-8-encoded surrogate
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},            // above U+10FFFF
      {"\"\xe2\x82\"", fffd + fffd},                                  // truncated at the end
      {"\"\xe2\x82z\"", fffd + fffd + "z"},                           // truncated in the middle
      {"\"a\xc3\xa9\xf0\x9f\x98\x80\x7f\"", "a\xC3\xA9\xF0\x9F\x98\x80\x7f"},  // valid kept
      {std::string(1, '"').append(30, 'x').append("\xffyyy\""), std::string(30, 'x') + fffd + "yyy"},
  };
  for (const auto& [raw, decoded] : cases) {
    ASSERT_TRUE(parse(raw).has_value()) << raw;
    EXPECT_EQ(decodeString(raw), decoded) << raw;
  }
}

}  // namespace
}  // namespace json
