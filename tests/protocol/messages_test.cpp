#include "protocol/mcp_message.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "protocol/app_message.hpp"

namespace protocol {
namespace {

TEST(ResponseLine, ExactBytes) {
  McpResponse result{R"({ "a" : [1, 2] })", McpResult(json::RawJson(std::string(R"({ "t": "<b>&", "n": 1.50 })")))};
  EXPECT_EQ(responseLine(result), "{\"jsonrpc\":\"2.0\",\"id\":{\"a\":[1,2]},\"result\":{\"t\":\"\\u003cb\\u003e\\u0026\",\"n\":1.50}}\n");

  McpResponse empty{"null", McpResult(json::RawJson())};
  EXPECT_EQ(responseLine(empty), "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":null}\n");

  McpResponse error{"\"x\"", McpError{-32603, "bad \"line\"\n<"}};
  EXPECT_EQ(responseLine(error),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32603,\"message\":\"bad \\\"line\\\"\\n\\u003c\"}}\n");
}

TEST(RequestLine, KeyOrderAndCompactedPayload) {
  AppRequest request{"id-1", "tools/call", "trace-1", "Bearer t", "{ \"q\" : \"a<b\" }"};
  EXPECT_EQ(requestLine(request),
            "{\"jsonrpc\":\"2.0\",\"id\":\"id-1\",\"method\":\"tools/call\",\"params\":{\"traceId\":\"trace-1\","
            "\"authorization\":\"Bearer t\",\"payload\":{\"q\":\"a\\u003cb\"}}}\n");
}

TEST(InitializeResult, SortedKeysAllFlagsFalse) {
  EXPECT_EQ(json::toString(initializeResult()),
            R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},)"
            R"("tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"velmarin","version":"0.2.0"}})");
}

TEST(ReadAppReply, AcceptsWhatTheAppMaySend) {
  auto full = readAppReply(R"({"jsonrpc":"2.0","id":"a","result":{ "x" : 1 },"extra":[1]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->id, "a");
  ASSERT_TRUE(full->result);
  EXPECT_EQ(*full->result, R"({ "x" : 1 })");
  EXPECT_FALSE(full->error);

  auto noResult = readAppReply(R"({"id":"b"})");
  ASSERT_TRUE(noResult);
  EXPECT_FALSE(noResult->result);

  auto nullError = readAppReply(R"({"id":"c","error":null,"result":null})");
  ASSERT_TRUE(nullError);
  EXPECT_FALSE(nullError->error);
  EXPECT_EQ(*nullError->result, "null");

  auto folded = readAppReply(R"({"ID":"d","Error":{"CODE":"VELMARIN_TIMEOUT","message":"slow","details":{"s":1}}})");
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->id, "d");
  ASSERT_TRUE(folded->error);
  EXPECT_EQ(folded->error->code, "VELMARIN_TIMEOUT");
  EXPECT_EQ(folded->error->message, "slow");
}

TEST(ReadAppReply, RejectsValuesOfTheWrongKind) {
  const char* lines[] = {
      R"({"id":1,"result":{}})",
      R"({"id":"a","jsonrpc":2})",
      R"({"id":"a","error":"boom"})",
      R"({"id":"a","error":{"code":500,"message":"m"}})",
      R"([{"id":"a"}])",
      R"({"id":"a"} {"id":"b"})",
      "not json",
  };
  for (const char* line : lines) EXPECT_FALSE(readAppReply(line)) << line;
}

TEST(ReadMcpMessage, RequestOnlyWithTheExactKeyId) {
  struct Case {
    std::string line;
    bool isRequest;
    std::string id;
    std::string method;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", true, "7", "ping"},
      {R"({"id":null,"method":"ping"})", true, "null", "ping"},
      {R"({"id":1,"id":"two","METHOD":"x"})", true, "\"two\"", "x"},
      {R"({"ID":7,"method":"ping"})", false, "", "ping"},
      {R"({"method":null})", false, "", ""},
      {"null", false, "", ""},
  };
  for (const Case& c : cases) {
    auto read = readMcpMessage(c.line);
    ASSERT_TRUE(read) << c.line << ": " << read.error().message();
    EXPECT_EQ(read->isRequest(), c.isRequest) << c.line;
    EXPECT_EQ(read->id.value_or(""), c.id) << c.line;
    EXPECT_EQ(read->method, c.method) << c.line;
  }
  for (const char* bad : {R"({"id":1,"method":5})", R"([{"id":1}])", R"({"id":1}x)", R"("text")"}) {
    EXPECT_FALSE(readMcpMessage(bad)) << bad;
  }
}

TEST(ReadMcpMessage, ParamsKeepTheirExactText) {
  auto absent = readMcpMessage(R"({"id":1,"method":"tools/call"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->params);
  auto null = readMcpMessage(R"({"id":1,"params":null})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->params.value_or(""), "null");
  auto spaced = readMcpMessage(R"({"id":1,"params": { "a" : 1.50 } })");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->params.value_or(""), R"({ "a" : 1.50 })");
}

}  // namespace
}  // namespace protocol
