#include "protocol/app_message.hpp"

#include <gtest/gtest.h>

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

TEST(MethodTimeouts, EachMethodTakesTheLimitOfItsKind) {
  using std::chrono::milliseconds;
  const MethodTimeouts shortened{milliseconds(1), milliseconds(2), milliseconds(3), milliseconds(4)};
  const std::pair<std::string, milliseconds> cases[] = {
      {"bridge.ping", milliseconds(1)},           {"bridge.search", milliseconds(2)},
      {"bridge.project.list", milliseconds(3)},   {"bridge.resource.list", milliseconds(3)},
      {"bridge.resource.read", milliseconds(3)},  {"tools/list", milliseconds(4)},
      {"tools/call", milliseconds(4)},            {"Bridge.Ping", milliseconds(4)},
  };
  for (const auto& [method, timeout] : cases) EXPECT_EQ(shortened.forMethod(method), timeout) << method;
}

TEST(RawOrEmpty, EmptyObjectOnlyForBlankParams) {
  EXPECT_EQ(rawOrEmpty(""), "{}");
  EXPECT_EQ(rawOrEmpty("  "), "{}");
  EXPECT_EQ(rawOrEmpty("null"), "null");
  EXPECT_EQ(rawOrEmpty("{ \"a\": 1 }"), "{ \"a\": 1 }");
}

}  // namespace
}  // namespace protocol
