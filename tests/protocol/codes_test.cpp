#include "protocol/app_message.hpp"

#include <gtest/gtest.h>

#include "protocol/mcp_message.hpp"
#include "protocol/method_timeouts.hpp"

namespace protocol {
namespace {

TEST(MapErrorCode, MapsTheAppCodesCaseSensitively) {
  const std::pair<std::string, int> cases[] = {
      {"VELMARIN_UNAUTHORIZED", -32600},  {"VELMARIN_NOT_FOUND", -32602},  {"VELMARIN_INVALID_INPUT", -32602},
      {"VELMARIN_TIMEOUT", -32603},       {"VELMARIN_INTERNAL", -32603},   {"VELMARIN_APP_NOT_RUNNING", -32603},
      {"velmarin_not_found", -32603},     {"SOMETHING_ELSE", -32603},      {"", -32603},
  };
  for (const auto& [code, mcpCode] : cases) EXPECT_EQ(mapErrorCode(appErrorCodeFromText(code)), mcpCode) << code;
}

TEST(MethodTimeouts, ByAppMethod) {
  using std::chrono::milliseconds;
  const std::pair<std::string, milliseconds> cases[] = {
      {"bridge.ping", milliseconds(5000)},           {"bridge.search", milliseconds(15000)},
      {"bridge.project.list", milliseconds(10000)},  {"bridge.resource.list", milliseconds(10000)},
      {"bridge.resource.read", milliseconds(10000)}, {"tools/list", milliseconds(30000)},
      {"tools/call", milliseconds(30000)},           {"Bridge.Ping", milliseconds(30000)},
  };
  for (const auto& [method, timeout] : cases) EXPECT_EQ(MethodTimeouts{}.forMethod(method), timeout) << method;
}

TEST(MethodTimeouts, AreTheOnesGivenPerKind) {
  using std::chrono::milliseconds;
  const MethodTimeouts shortened{milliseconds(1), milliseconds(2), milliseconds(3), milliseconds(4)};
  EXPECT_EQ(shortened.forMethod("bridge.ping"), milliseconds(1));
  EXPECT_EQ(shortened.forMethod("bridge.search"), milliseconds(2));
  EXPECT_EQ(shortened.forMethod("bridge.resource.read"), milliseconds(3));
  EXPECT_EQ(shortened.forMethod("tools/call"), milliseconds(4));
}

TEST(RawOrEmpty, EmptyObjectOnlyForBlankParams) {
  EXPECT_EQ(rawOrEmpty(""), "{}");
  EXPECT_EQ(rawOrEmpty("  "), "{}");
  EXPECT_EQ(rawOrEmpty("null"), "null");
  EXPECT_EQ(rawOrEmpty("{ \"a\": 1 }"), "{ \"a\": 1 }");
}

TEST(MethodNotFound, NamesTheMethod) {
  McpError e = methodNotFoundError("tools/Call");
  EXPECT_EQ(e.code, -32601);
  EXPECT_EQ(e.message, "Method not found: tools/Call");
  EXPECT_EQ(methodNotFoundError("").message, "Method not found: ");
}

}  // namespace
}  // namespace protocol
