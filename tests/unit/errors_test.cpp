#include "bridge/errors.hpp"

#include <gtest/gtest.h>

#include "bridge/timeouts.hpp"
#include "bridge/types.hpp"

namespace bridge {
namespace {

TEST(MapErrorCode, MapsTheAppCodesCaseSensitively) {
  const std::pair<std::string, int> cases[] = {
      {"VELMARIN_UNAUTHORIZED", -32600},  {"VELMARIN_NOT_FOUND", -32602},  {"VELMARIN_INVALID_INPUT", -32602},
      {"VELMARIN_TIMEOUT", -32603},       {"VELMARIN_INTERNAL", -32603},   {"VELMARIN_APP_NOT_RUNNING", -32603},
      {"velmarin_not_found", -32603},     {"SOMETHING_ELSE", -32603},      {"", -32603},
  };
  for (const auto& [code, mcpCode] : cases) EXPECT_EQ(MapErrorCode(code), mcpCode) << code;
}

TEST(TimeoutForMethod, ByAppMethod) {
  using std::chrono::milliseconds;
  const std::pair<std::string, milliseconds> cases[] = {
      {"bridge.ping", milliseconds(5000)},           {"bridge.search", milliseconds(15000)},
      {"bridge.project.list", milliseconds(10000)},  {"bridge.resource.list", milliseconds(10000)},
      {"bridge.resource.read", milliseconds(10000)}, {"tools/list", milliseconds(30000)},
      {"tools/call", milliseconds(30000)},           {"Bridge.Ping", milliseconds(30000)},
  };
  for (const auto& [method, timeout] : cases) EXPECT_EQ(timeoutForMethod(method), timeout) << method;
}

TEST(BridgeErrorTest, TextIsTheMessageAndIsFoundThroughWrapping) {
  Error appError(NewBridgeError("VELMARIN_NOT_FOUND", -32602, "no such tool"));
  EXPECT_EQ(appError.text(), "no such tool");

  Error wrapped = Error::wrap("outer: no such tool", Error::wrap("middle", appError));
  const BridgeError* found = wrapped.findBridgeError();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "VELMARIN_NOT_FOUND");
  EXPECT_EQ(found->MCPCode, -32602);
  EXPECT_EQ(found->Error(), "no such tool");

  EXPECT_EQ(Error("plain").findBridgeError(), nullptr);
  EXPECT_EQ(Error(NewBridgeError("X", -32603, "")).text(), "");
}

TEST(MethodNotFound, NamesTheMethod) {
  MCPError e = methodNotFoundError("tools/Call");
  EXPECT_EQ(e.Code, -32601);
  EXPECT_EQ(e.Message, "Method not found: tools/Call");
  EXPECT_EQ(methodNotFoundError("").Message, "Method not found: ");
}

}  // namespace
}  // namespace bridge
