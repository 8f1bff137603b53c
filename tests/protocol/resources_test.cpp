#include "protocol/resources.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "protocol/mcp_message.hpp"

namespace protocol {
namespace {

// The compact text of a translation, or "error" when it failed.
std::string textOf(const tl::expected<json::Value, json::ParseError>& result) {
  return result ? json::toString(*result) : "error";
}
std::string textOf(const tl::expected<json::RawJson, json::ParseError>& result) {
  return result ? std::string(result->text()) : "error";
}

struct ListCase {
  std::string name;
  std::string appResult;
  std::string result;  // "error": the reader's error, whatever its wording
};

TEST(ResourcesList, TranslatesTheAppList) {
  const std::string emptyList = R"({"resources":[]})";
  const ListCase cases[] = {
      {"TwoEntriesInAppOrderExtrasDropped",
       R"({"resources":[{"uri":"velmarin://b","title":"B","mimeType":"x/y","description":"d"},)"
       R"({"title":"A","uri":"velmarin://a"}],"nextCursor":"n"})",
       R"({"resources":[{"mimeType":"text/plain","name":"B","uri":"velmarin://b"},)"
       R"({"mimeType":"text/plain","name":"A","uri":"velmarin://a"}]})"},
      {"EmptyObject", "{}", emptyList},
      {"ResourcesNull", R"({"resources":null})", emptyList},
      {"ResourcesEmpty", R"({ "resources" : [ ] })", emptyList},
      {"ResultNull", "null", emptyList},
      {"NullEntry", R"({"resources":[null]})", R"({"resources":[{"mimeType":"text/plain","name":"","uri":""}]})"},
      {"EntryWithOnlyUri", R"({"resources":[{"uri":"u"}]})",
       R"({"resources":[{"mimeType":"text/plain","name":"","uri":"u"}]})"},
      {"NullTitleCountsAsAbsent", R"({"resources":[{"uri":"u","title":null}]})",
       R"({"resources":[{"mimeType":"text/plain","name":"","uri":"u"}]})"},
      {"KeysMatchIgnoringCase", R"({"Resources":[{"URI":"u","Title":"t"}]})",
       R"({"resources":[{"mimeType":"text/plain","name":"t","uri":"u"}]})"},
      {"DuplicatesKept", R"({"resources":[{"uri":"u","title":"t"},{"uri":"u","title":"t"}]})",
       R"({"resources":[{"mimeType":"text/plain","name":"t","uri":"u"},)"
       R"({"mimeType":"text/plain","name":"t","uri":"u"}]})"},
      {"TextsDecodedAndWrittenAgain", R"({"resources":[{"uri":"a&b","title":"<\u00e9\/>"}]})",
       "{\"resources\":[{\"mimeType\":\"text/plain\",\"name\":\"\\u003c\xC3\xA9/\\u003e\",\"uri\":\"a\\u0026b\"}]}"},
      {"ResultIsAnArray", "[]", "error"},
      {"ResultIsAString", R"("list")", "error"},
      {"ResourcesIsAnObject", R"({"resources":{}})", "error"},
      {"EntryIsANumber", R"({"resources":[1]})", "error"},
      {"UnusedTitleIsANumber", R"({"resources":[{"uri":"u","title":5}]})", "error"},
      {"UriIsAnArray", R"({"resources":[{"uri":[]}]})", "error"},
      {"ALaterListReplacesAnEarlierOne", R"({"resources":[{"uri":"a"},{"uri":"b"}],"resources":[{"uri":"c"}]})",
       R"({"resources":[{"mimeType":"text/plain","name":"","uri":"c"}]})"},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(textOf(resourcesListResult(c.appResult)), c.result) << c.name;
    // The response line written in place is the line the result would make, byte for byte.
    std::string line = "kept:";
    const auto written = appendResourcesListLine(line, R"("r-1")", c.appResult, 1 << 20);
    if (c.result == "error") {
      ASSERT_FALSE(written) << c.name;
      EXPECT_TRUE(written.error().badShape) << c.name;
      continue;
    }
    ASSERT_TRUE(written) << c.name;
    McpResponse response{R"("r-1")", McpError{}};
    response.outcome = McpResult(json::RawJson(c.result));
    EXPECT_EQ(line, "kept:" + responseLine(response)) << c.name;
  }
}

// A list longer than allowed is refused as soon as it gets there, not for its shape.
TEST(ResourcesList, RefusesAListLongerThanAllowed) {
  const std::string appResult = R"({"resources":[{"uri":"a"},{"uri":"b"},{"uri":"c"}]})";
  const auto full = resourcesListResult(appResult);
  ASSERT_TRUE(full);
  std::string line;
  EXPECT_TRUE(appendResourcesListLine(line, "1", appResult, full->text().size()));
  line.clear();
  const auto refused = appendResourcesListLine(line, "1", appResult, full->text().size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().badShape);
}

struct ReadPayloadCase {
  std::string name;
  std::string params;  // as received; empty when the request had none
  std::string payload;
};

TEST(ResourcesRead, SendsOnlyTheUri) {
  const ReadPayloadCase cases[] = {
      {"Uri", R"({ "uri" : "velmarin://doc/1" })", R"({"uri":"velmarin://doc/1"})"},
      {"NoParams", "", R"({"uri":""})"},
      {"NullParams", "null", R"({"uri":""})"},
      {"EmptyParams", "{}", R"({"uri":""})"},
      {"NullUri", R"({"uri":null})", R"({"uri":""})"},
      {"UriKeyInCapitals", R"({"URI":"x"})", R"({"uri":"x"})"},
      {"OtherMembersDropped", R"({"cursor":"c","uri":"a&b\u00e9","meta":{"k":1}})", "{\"uri\":\"a\\u0026b\xC3\xA9\"}"},
  };
  for (const ReadPayloadCase& c : cases) {
    auto uri = resourceUri(c.params);
    ASSERT_TRUE(uri) << c.name;
    EXPECT_EQ(resourceReadPayload(*uri), c.payload) << c.name;
  }
}

TEST(ResourcesRead, ParamsThatDoNotFitFail) {
  for (const char* params : {R"({"uri":5})", R"({"uri":{"a":1}})", "[1]", R"("doc")"}) {
    EXPECT_FALSE(resourceUri(params)) << params;
  }
}

struct ReadResultCase {
  std::string name;
  std::string appResult;
  std::string text;  // of the one content; "error" when the translation fails
};

TEST(ResourcesRead, BuildsTheContents) {
  const ReadResultCase cases[] = {
      {"ContentEscapedTitleAndUriDropped", R"({"uri":"elsewhere","content":"hello <b>\nworld","title":"Doc","size":3})",
       R"(hello \u003cb\u003e\nworld)"},
      {"ContentNull", R"({"content":null})", ""},
      {"EmptyObject", "{}", ""},
      {"ResultNull", "null", ""},
      {"ContentKeyInCapitals", R"({"Content":"x"})", "x"},
      {"UnusedTitleIsANumber", R"({"content":"x","title":5})", "error"},
      {"ContentIsANumber", R"({"content":5})", "error"},
      {"ResultIsAnArray", R"(["x"])", "error"},
  };
  for (const ReadResultCase& c : cases) {
    const std::string expected =
        c.text == "error" ? "error" : R"({"contents":[{"mimeType":"text/plain","text":")" + c.text + R"(","uri":"doc"}]})";
    EXPECT_EQ(textOf(resourcesReadResult(c.appResult, "doc")), expected) << c.name;
  }
}

}  // namespace
}  // namespace protocol
