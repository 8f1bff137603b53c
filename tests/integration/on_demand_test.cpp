// VELMARIN_BRIDGE_CONNECT=on-demand: a bridge that a host starts before the app answers what
// it can at once, fails each forwarded request until the app is there, then serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.hpp"

namespace integ {
namespace {

class OnDemandTest : public ::testing::Test, public BridgeFixture {
 protected:
  BridgeOptions onDemand() const {
    BridgeOptions options = defaultOptions();
    options.env.emplace_back("VELMARIN_BRIDGE_CONNECT", "on-demand");
    return options;
  }

  void roundTrip(BridgeProcess& bridge, const std::string& request, const std::string& response) {
    ASSERT_TRUE(bridge.writeLine(request));
    EXPECT_EQ(bridge.readLine(), response);
  }
};

TEST_F(OnDemandTest, StartsWithoutTheAppThenServesItOnceItIsThere) {
  app.stopListening();
  app.autoReplyByMethod();
  BridgeProcess bridge(onDemand());
  const std::string notConnected = "Not connected to Velmarin app";
  roundTrip(bridge, mcpRequest("1", "initialize", "{}"), mcpResult("1", kInitializeResult));
  roundTrip(bridge, mcpRequest("2", "prompts/list"), mcpResult("2", R"({"prompts":[]})"));
  roundTrip(bridge, mcpRequest("3", "tools/list"), mcpError("3", -32603, notConnected));
  roundTrip(bridge, mcpRequest("4", "ping"), mcpError("4", -32603, notConnected));
  EXPECT_EQ(app.acceptedCount(), 0);

  app.restartListening();
  roundTrip(bridge, mcpRequest("5", "tools/list"), mcpResult("5", R"({"tools":[]})"));
  roundTrip(bridge, mcpRequest("6", "ping"), mcpResult("6", "{}"));
  EXPECT_EQ(app.acceptedCount(), 1);
  bridge.closeStdin();
  ASSERT_TRUE(exitsWith(bridge, 0));
  EXPECT_EQ(bridge.stderrLines(), startLines(app.socketPath()));
}

// With the app there, nothing is dialled before the first forwarded request.
TEST_F(OnDemandTest, DialsOnTheFirstForwardedRequestOnly) {
  app.autoReplyByMethod();
  BridgeProcess bridge(onDemand());
  roundTrip(bridge, mcpRequest("1", "initialize", "{}"), mcpResult("1", kInitializeResult));
  EXPECT_EQ(app.acceptedCount(), 0);
  roundTrip(bridge, mcpRequest("2", "ping"), mcpResult("2", "{}"));
  EXPECT_EQ(app.acceptedCount(), 1);
  bridge.closeStdin();
  ASSERT_TRUE(exitsWith(bridge, 0));
}

// The token file is still checked at start: a bad one stops the start with its fatal line.
TEST_F(OnDemandTest, TokenFileIsStillCheckedAtStart) {
  app.stopListening();
  ASSERT_EQ(::unlink(tokenPath.c_str()), 0);
  BridgeProcess bridge(onDemand());
  ASSERT_TRUE(exitsWith(bridge, 1));
  EXPECT_EQ(bridge.stderrLines(), std::vector<std::string>{"[mcp-bridge] ERROR: Token file not found: " + tokenPath});
}

// Another value is named, then the default holds: no app at start stops the start.
TEST_F(OnDemandTest, UnknownValueKeepsTheFatalLineAtStart) {
  app.stopListening();
  BridgeOptions options = defaultOptions();
  options.env.emplace_back("VELMARIN_BRIDGE_CONNECT", "lazy");
  BridgeProcess bridge(options);
  ASSERT_TRUE(exitsWith(bridge, 1));
  const auto logged = bridge.stderrLines();
  ASSERT_EQ(logged.size(), 4u) << ::testing::PrintToString(logged);
  EXPECT_EQ(logged[2], R"([mcp-bridge] Ignoring VELMARIN_BRIDGE_CONNECT="lazy": the known value is "on-demand")");
  EXPECT_EQ(logged[3].rfind("[mcp-bridge] ERROR: Failed to connect to Velmarin app: dial unix " + app.socketPath(), 0),
            0u)
      << logged[3];
}

}  // namespace
}  // namespace integ
