#include "bridge/types.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace bridge {
namespace {

TEST(ResponseLine, ExactBytes) {
  MCPResponse result{R"({ "a" : [1, 2] })", RawJSON(std::string(R"({ "t": "<b>&", "n": 1.50 })")), std::nullopt};
  EXPECT_EQ(responseLine(result), "{\"jsonrpc\":\"2.0\",\"id\":{\"a\":[1,2]},\"result\":{\"t\":\"\\u003cb\\u003e\\u0026\",\"n\":1.50}}\n");

  MCPResponse empty{"null", RawJSON(), std::nullopt};
  EXPECT_EQ(responseLine(empty), "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":null}\n");

  MCPResponse error{"\"x\"", std::nullopt, MCPError{-32603, "bad \"line\"\n<"}};
  EXPECT_EQ(responseLine(error),
            "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"error\":{\"code\":-32603,\"message\":\"bad \\\"line\\\"\\n\\u003c\"}}\n");
}

TEST(RequestLine, KeyOrderAndCompactedPayload) {
  BridgeRequest request{"id-1", "tools/call", {"trace-1", "Bearer t", "{ \"q\" : \"a<b\" }"}};
  EXPECT_EQ(requestLine(request),
            "{\"jsonrpc\":\"2.0\",\"id\":\"id-1\",\"method\":\"tools/call\",\"params\":{\"traceId\":\"trace-1\","
            "\"authorization\":\"Bearer t\",\"payload\":{\"q\":\"a\\u003cb\"}}}\n");
}

TEST(InitializeResult, SortedKeysAllFlagsFalse) {
  EXPECT_EQ(json::toString(initializeResult()),
            R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},)"
            R"("tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"velmarin","version":"0.2.0"}})");
}

TEST(ReadBridgeResponse, AcceptsWhatTheAppMaySend) {
  auto full = readBridgeResponse(R"({"jsonrpc":"2.0","id":"a","result":{ "x" : 1 },"extra":[1]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->ID, "a");
  ASSERT_TRUE(full->Result);
  EXPECT_EQ(*full->Result, R"({ "x" : 1 })");
  EXPECT_FALSE(full->Error);

  auto noResult = readBridgeResponse(R"({"id":"b"})");
  ASSERT_TRUE(noResult);
  EXPECT_FALSE(noResult->Result);

  auto nullError = readBridgeResponse(R"({"id":"c","error":null,"result":null})");
  ASSERT_TRUE(nullError);
  EXPECT_FALSE(nullError->Error);
  EXPECT_EQ(*nullError->Result, "null");

  auto folded = readBridgeResponse(R"({"ID":"d","Error":{"CODE":"VELMARIN_TIMEOUT","message":"slow","details":{"s":1}}})");
  ASSERT_TRUE(folded) << folded.error().message;
  EXPECT_EQ(folded->ID, "d");
  ASSERT_TRUE(folded->Error);
  EXPECT_EQ(folded->Error->Code, "VELMARIN_TIMEOUT");
  EXPECT_EQ(folded->Error->Message, "slow");
}

TEST(ReadBridgeResponse, RejectsValuesOfTheWrongKind) {
  const char* lines[] = {
      R"({"id":1,"result":{}})",
      R"({"id":"a","jsonrpc":2})",
      R"({"id":"a","error":"boom"})",
      R"({"id":"a","error":{"code":500,"message":"m"}})",
      R"([{"id":"a"}])",
      R"({"id":"a"} {"id":"b"})",
      "not json",
  };
  for (const char* line : lines) EXPECT_FALSE(readBridgeResponse(line)) << line;
}

TEST(ReadMCPMessage, RequestOnlyWithTheExactKeyId) {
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
    auto read = readMCPMessage(c.line);
    ASSERT_TRUE(read) << c.line << ": " << read.error().message;
    EXPECT_EQ(read->isRequest, c.isRequest) << c.line;
    EXPECT_EQ(read->message.ID.value_or(""), c.id) << c.line;
    EXPECT_EQ(read->message.Method, c.method) << c.line;
  }
  for (const char* bad : {R"({"id":1,"method":5})", R"([{"id":1}])", R"({"id":1}x)", R"("text")"}) {
    EXPECT_FALSE(readMCPMessage(bad)) << bad;
  }
}

TEST(ReadMCPMessage, ParamsKeepTheirExactText) {
  auto absent = readMCPMessage(R"({"id":1,"method":"tools/call"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->message.Params);
  auto null = readMCPMessage(R"({"id":1,"params":null})");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->message.Params.value_or(""), "null");
  auto spaced = readMCPMessage(R"({"id":1,"params": { "a" : 1.50 } })");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->message.Params.value_or(""), R"({ "a" : 1.50 })");
}

}  // namespace
}  // namespace bridge
