// Forwarded methods and the request exchange with the app: the request line,
// the bearer token, reply routing, error mapping, losing the app, time limits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "harness.hpp"

namespace integ {
namespace {

using integ::PrintTo;

using Clock = std::chrono::steady_clock;

class ForwardingTest : public ::testing::Test, public BridgeFixture {
 protected:
  void start() { bridge = startBridge(); }

  // Sends `line`, waits for the request it causes at the app, and returns it.
  std::optional<AppRequest> forward(const std::string& line) {
    std::size_t index = app.lineCount();
    if (!bridge->writeLine(line)) return std::nullopt;
    return app.waitForRequest(index);
  }

  // Every test ends with an orderly stop, unless it stopped the bridge itself:
  // a crash after the last response is still a fault.
  void TearDown() override {
    if (bridge && bridge->running() && !HasFatalFailure()) finish();
  }

  void finish() {
    bridge->closeStdin();
    ASSERT_TRUE(exitsWith(*bridge, 0));
    EXPECT_EQ(bridge->stdoutTail(), "");
  }

  std::unique_ptr<BridgeProcess> bridge;
};

TEST_F(ForwardingTest, RequestLineHasTheExactShape) {
  start();
  auto first = forward(mcpRequest("1", "ping", R"({"x":1})"));
  ASSERT_TRUE(first) << "not a request line of the expected shape: "
                     << (app.lineCount() ? app.lines()[0].line : std::string("<none>"));
  EXPECT_EQ(first->method, "bridge.ping");
  EXPECT_EQ(first->authorization, "Bearer secret-token");
  EXPECT_EQ(first->payload, "{}");
  EXPECT_TRUE(isUuidV4(first->id)) << first->id;
  EXPECT_TRUE(isUuidV4(first->traceId)) << first->traceId;
  EXPECT_NE(first->id, first->traceId);
  // The start-up connection carries it.
  EXPECT_EQ(app.lines()[0].conn, 1);
  EXPECT_EQ(app.lines()[0].line,
            R"({"jsonrpc":"2.0","id":")" + first->id + R"(","method":"bridge.ping","params":{"traceId":")" +
                first->traceId + R"(","authorization":"Bearer secret-token","payload":{}}})");
  ASSERT_TRUE(app.send(first->id, resultReply(first->id, "{}")));
  EXPECT_EQ(bridge->readLine(), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  auto second = forward(mcpRequest("2", "ping"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(isUuidV4(second->id));
  EXPECT_TRUE(isUuidV4(second->traceId));
  EXPECT_EQ(std::set<std::string>({first->id, first->traceId, second->id, second->traceId}).size(), 4u);
  ASSERT_TRUE(app.send(second->id, resultReply(second->id, "{}")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", "{}"));
  EXPECT_EQ(app.acceptedCount(), 1);
  finish();
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

// Which app method and payload each MCP request turns into.
struct Payload {
  std::string name;
  std::string request;
  std::string appMethod;
  std::string payload;
};

class PayloadTest : public ForwardingTest, public ::testing::WithParamInterface<Payload> {};

TEST_P(PayloadTest, ReachesTheAppAsThisPayload) {
  start();
  auto r = forward(GetParam().request);
  ASSERT_TRUE(r) << "no request of the expected shape reached the app";
  EXPECT_EQ(r->method, GetParam().appMethod);
  EXPECT_EQ(r->payload, GetParam().payload);
  ASSERT_TRUE(app.send(r->id, resultReply(r->id, "{}")));
  EXPECT_TRUE(bridge->readLine());
}

INSTANTIATE_TEST_SUITE_P(
    Forwarding, PayloadTest,
    ::testing::Values(
        Payload{"PingWithoutParams", mcpRequest("1", "ping"), "bridge.ping", "{}"},
        Payload{"PingIgnoresParams", mcpRequest("1", "ping", R"({"a":[1,2]})"), "bridge.ping", "{}"},
        Payload{"ToolsListDropsTheCursor", mcpRequest("1", "tools/list", R"({"cursor":"abc"})"), "tools/list", "{}"},
        Payload{"ToolsCallCompactedAndEscaped",
                mcpRequest("1", "tools/call",
                           R"( { "name" : "echo" , "arguments" : { "text" : "a<b>&c d" , "n" : 1.50 , "e" : 1E+2 ,)"
                           R"( "s" : "\u00e9\t\"\/" , "deep" : [ true , null , { } ] } } )"),
                "tools/call",
                R"({"name":"echo","arguments":{"text":"a\u003cb\u003e\u0026c d","n":1.50,"e":1E+2,)"
                R"("s":"\u00e9\t\"\/","deep":[true,null,{}]}})"},
        Payload{"ToolsCallKeepsKeyOrderAndRepeatedKeys", mcpRequest("1", "tools/call", R"({"z":1,"a":2,"z":3})"),
                "tools/call", R"({"z":1,"a":2,"z":3})"},
        Payload{"ToolsCallLineSeparatorsEscaped",
                mcpRequest("1", "tools/call", "{\"t\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}"), "tools/call",
                R"({"t":"x\u2028y\u2029z"})"},
        Payload{"ToolsCallWithoutParams", mcpRequest("1", "tools/call"), "tools/call", "{}"},
        Payload{"ToolsCallNullParams", mcpRequest("1", "tools/call", "null"), "tools/call", "null"},
        Payload{"ToolsCallArrayParams", mcpRequest("1", "tools/call", R"([ 1 , "two" ])"), "tools/call",
                R"([1,"two"])"},
        Payload{"ResourcesListPassesTheCursor", mcpRequest("1", "resources/list", R"({ "cursor" : "c1" })"),
                "bridge.resource.list", R"({"cursor":"c1"})"},
        Payload{"ResourcesListWithoutParams", mcpRequest("1", "resources/list"), "bridge.resource.list", "{}"},
        Payload{"ResourcesListNullParams", mcpRequest("1", "resources/list", "null"), "bridge.resource.list",
                "null"}),
    [](const auto& row) { return row.param.name; });

// The token file's content, trimmed of white space, follows "Bearer ".
struct TokenContent {
  std::string name;
  std::string file;
  std::string authorization;  // as written on the wire
};

class TokenContentTest : public ForwardingTest, public ::testing::WithParamInterface<TokenContent> {};

TEST_P(TokenContentTest, GivesThisAuthorization) {
  writeFile(tokenPath, GetParam().file);
  start();
  auto r = forward(mcpRequest("1", "ping"));
  ASSERT_TRUE(r) << "no request of the expected shape reached the app";
  EXPECT_EQ(r->authorization, GetParam().authorization);
  ASSERT_TRUE(app.send(r->id, resultReply(r->id, "{}")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", "{}"));
}

INSTANTIATE_TEST_SUITE_P(
    Forwarding, TokenContentTest,
    ::testing::Values(TokenContent{"TrailingLineFeed", "abc\n", "Bearer abc"},
                      TokenContent{"CrLf", "abc\r\n", "Bearer abc"},
                      TokenContent{"SurroundingUnicodeWhiteSpace", "\xC2\xA0 abc\xE2\x80\xA8", "Bearer abc"},
                      TokenContent{"InnerBlanksKept", " a b\tc \n", R"(Bearer a b\tc)"},
                      TokenContent{"InnerLineBreakKept", "a\nb\n", R"(Bearer a\nb)"},
                      TokenContent{"ByteOrderMarkKept", "\xEF\xBB\xBF" "abc", "Bearer \xEF\xBB\xBF" "abc"},
                      TokenContent{"AngleBracketsEscaped", "<t>", R"(Bearer \u003ct\u003e)"}),
    [](const auto& row) { return row.param.name; });

TEST_F(ForwardingTest, TokenFileIsReadAgainForEveryRequest) {
  writeFile(tokenPath, "first\n");
  app.autoReplyByMethod();
  start();
  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", "{}"));
  EXPECT_EQ(app.waitForRequest(0)->authorization, "Bearer first");

  writeFile(tokenPath, "second\n");
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "tools/list")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", R"({"tools":[]})"));
  EXPECT_EQ(app.waitForRequest(1)->authorization, "Bearer second");

  // A token file that became blank or vanished fails the request before
  // anything is written to the socket.
  writeFile(tokenPath, " \n\t");
  ASSERT_TRUE(bridge->writeLine(mcpRequest("3", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpError("3", -32603, "Token file is empty"));
  ::unlink(tokenPath.c_str());
  ASSERT_TRUE(bridge->writeLine(mcpRequest("4", "tools/call", "{}")));
  EXPECT_EQ(bridge->readLine(), mcpError("4", -32603, "Token file not found: " + tokenPath));
  EXPECT_EQ(app.lineCount(), 2u);

  // The connection stayed up.
  writeFile(tokenPath, "third");
  ASSERT_TRUE(bridge->writeLine(mcpRequest("5", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpResult("5", "{}"));
  auto fifth = app.waitForLine(2);
  ASSERT_TRUE(fifth && fifth->request);
  EXPECT_EQ(fifth->request->authorization, "Bearer third");
  EXPECT_EQ(fifth->conn, 1);
  EXPECT_EQ(app.acceptedCount(), 1);
  finish();
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

// The app's reply line (with "$ID" standing for the request's identifier)
// and the MCP response line it gives for a request with id 1.
struct Reply {
  std::string name;
  std::string reply;
  std::string response;
};

class ReplyTest : public ForwardingTest, public ::testing::WithParamInterface<Reply> {};

TEST_P(ReplyTest, GivesThisResponse) {
  start();
  auto r = forward(mcpRequest("1", "tools/call", R"({"name":"t"})"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(app.send(r->id, withId(GetParam().reply, r->id)));
  EXPECT_EQ(bridge->readLine(), GetParam().response);
  finish();
  EXPECT_EQ(bridge->stdoutLines().size(), 1u);
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

INSTANTIATE_TEST_SUITE_P(
    ErrorCodes, ReplyTest,
    ::testing::Values(
        Reply{"Unauthorized", errorReply("$ID", "VELMARIN_UNAUTHORIZED", "Bad token"),
              mcpError("1", -32600, "Bad token")},
        Reply{"NotFound", errorReply("$ID", "VELMARIN_NOT_FOUND", "No such tool"), mcpError("1", -32602, "No such tool")},
        Reply{"InvalidInput", errorReply("$ID", "VELMARIN_INVALID_INPUT", "bad args"), mcpError("1", -32602, "bad args")},
        Reply{"Timeout", errorReply("$ID", "VELMARIN_TIMEOUT", "slow"), mcpError("1", -32603, "slow")},
        Reply{"Internal", errorReply("$ID", "VELMARIN_INTERNAL", "oops"), mcpError("1", -32603, "oops")},
        Reply{"AppNotRunning", errorReply("$ID", "VELMARIN_APP_NOT_RUNNING", "down"), mcpError("1", -32603, "down")},
        Reply{"LowerCaseCode", errorReply("$ID", "velmarin_not_found", "nf"), mcpError("1", -32603, "nf")},
        Reply{"UnknownCode", errorReply("$ID", "E42", "other"), mcpError("1", -32603, "other")},
        Reply{"EmptyCode", errorReply("$ID", "", "empty"), mcpError("1", -32603, "empty")},
        Reply{"MissingCode", R"({"jsonrpc":"2.0","id":"$ID","error":{"message":"no code"}})" "\n",
              mcpError("1", -32603, "no code")},
        Reply{"MissingMessage", R"({"jsonrpc":"2.0","id":"$ID","error":{"code":"VELMARIN_NOT_FOUND"}})" "\n",
              mcpError("1", -32602, "")},
        Reply{"DetailsAreNotPassedOn",
              R"({"jsonrpc":"2.0","id":"$ID","error":{"code":"VELMARIN_INVALID_INPUT","message":"m","details":{"f":1}}})"
              "\n",
              mcpError("1", -32602, "m")},
        Reply{"ErrorWinsOverResult",
              R"({"jsonrpc":"2.0","id":"$ID","result":{"a":1},"error":{"code":"VELMARIN_NOT_FOUND","message":"gone"}})"
              "\n",
              mcpError("1", -32602, "gone")},
        // The message is decoded and written again by the JSON text rules.
        Reply{"MessageTextRewritten", errorReply("$ID", "VELMARIN_INTERNAL", R"(a<b> \"q\" \u00e9 \/)"),
              mcpError("1", -32603, "a\\u003cb\\u003e \\\"q\\\" \xC3\xA9 /")}),
    [](const auto& row) { return row.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Results, ReplyTest,
    ::testing::Values(
        Reply{"CompactedWithNumbersAndKeyOrderKept",
              R"({"jsonrpc":"2.0","id":"$ID","result": { "b" : 1.50 , "a" : "x&y" , "c" : [ ] , "d" : 1e-7 } })" "\n",
              mcpResult("1", R"({"b":1.50,"a":"x\u0026y","c":[],"d":1e-7})")},
        Reply{"StringEscapesKept", R"({"jsonrpc":"2.0","id":"$ID","result":{"s":"\u00e9\/\n"}})" "\n",
              mcpResult("1", R"({"s":"\u00e9\/\n"})")},
        Reply{"NoResult", R"({"jsonrpc":"2.0","id":"$ID"})" "\n", mcpResult("1", "null")},
        Reply{"NullResult", R"({"jsonrpc":"2.0","id":"$ID","result":null})" "\n", mcpResult("1", "null")},
        Reply{"ScalarResult", R"({"jsonrpc":"2.0","id":"$ID","result":"done"})" "\n", mcpResult("1", R"("done")")},
        Reply{"NullErrorIsNoError", R"({"jsonrpc":"2.0","id":"$ID","error":null,"result":[1]})" "\n",
              mcpResult("1", "[1]")},
        Reply{"ExtraKeysIgnored", R"({"jsonrpc":"2.0","id":"$ID","result":{},"meta":{"x":[1]},"v":2})" "\n",
              mcpResult("1", "{}")},
        Reply{"JsonrpcMissing", R"({"id":"$ID","result":{}})" "\n", mcpResult("1", "{}")},
        Reply{"IdKeyInCapitals", R"({"jsonrpc":"2.0","ID":"$ID","result":{}})" "\n", mcpResult("1", "{}")},
        Reply{"CrLfEnding", R"({"jsonrpc":"2.0","id":"$ID","result":{"a":1}})" "\r\n", mcpResult("1", R"({"a":1})")},
        Reply{"BlankLinesBefore", "\n  \t\n\r\n" R"({"jsonrpc":"2.0","id":"$ID","result":{}})" "\n",
              mcpResult("1", "{}")},
        Reply{"SurroundingBlanks", " \t" R"({"jsonrpc":"2.0","id":"$ID","result":{}})" " \t\r\n",
              mcpResult("1", "{}")}),
    [](const auto& row) { return row.param.name; });

// A reply line that cannot be read is logged and dropped; the connection
// stays, and the next valid reply on it still reaches its request.
struct BadReply {
  std::string name;
  std::string line;
};

class BadReplyTest : public ForwardingTest, public ::testing::WithParamInterface<BadReply> {};

TEST_P(BadReplyTest, IsLoggedAndTheNextReplyStillRoutes) {
  start();
  auto r = forward(mcpRequest("1", "tools/call", "{}"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(app.send(r->id, withId(GetParam().line, r->id)));
  ASSERT_TRUE(bridge->waitForStderr("Failed to parse bridge response: "));
  ASSERT_TRUE(app.send(r->id, resultReply(r->id, R"({"after":true})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", R"({"after":true})"));
  finish();
  EXPECT_EQ(bridge->stdoutLines().size(), 1u);
  auto err = bridge->stderrLines();
  ASSERT_EQ(err.size(), 3u) << ::testing::PrintToString(err);
  const std::string prefix = "[mcp-bridge] Failed to parse bridge response: ";
  EXPECT_EQ(err[2].rfind(prefix, 0), 0u) << err[2];
  EXPECT_GT(err[2].size(), prefix.size());
  EXPECT_EQ(app.acceptedCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Forwarding, BadReplyTest,
    ::testing::Values(BadReply{"NotJson", "this is not json\n"},
                      BadReply{"TwoObjects", R"({"id":"$ID","result":1}{"id":"$ID","result":2})" "\n"},
                      BadReply{"TopLevelArray", R"([{"id":"$ID","result":{}}])" "\n"},
                      BadReply{"NumericId", R"({"jsonrpc":"2.0","id":5,"result":{}})" "\n"},
                      BadReply{"NumericErrorCode", R"({"jsonrpc":"2.0","id":"$ID","error":{"code":5,"message":"m"}})" "\n"},
                      BadReply{"ErrorIsAString", R"({"jsonrpc":"2.0","id":"$ID","error":"boom"})" "\n"},
                      BadReply{"JsonrpcIsANumber", R"({"jsonrpc":2,"id":"$ID","result":{}})" "\n"}),
    [](const auto& row) { return row.param.name; });

TEST_F(ForwardingTest, RepliesForUnknownOrAnsweredIdsAreDroppedSilently) {
  start();
  auto r = forward(mcpRequest("1", "tools/call", "{}"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(app.send(r->id, resultReply("00000000-0000-4000-8000-000000000000", R"({"wrong":1})")));
  ASSERT_TRUE(app.send(r->id, resultReply(r->traceId, R"({"wrong":2})")));
  ASSERT_TRUE(app.send(r->id, resultReply(r->id, R"({"right":1})")));
  ASSERT_TRUE(app.send(r->id, resultReply(r->id, R"({"again":1})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", R"({"right":1})"));
  app.autoReplyByMethod();
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", "{}"));
  finish();
  EXPECT_EQ(bridge->stdoutLines().size(), 2u);
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

TEST_F(ForwardingTest, OutOfOrderRepliesReachTheirOwnCallers) {
  start();
  auto one = forward(mcpRequest("1", "tools/call", R"({"n":1})"));
  auto two = forward(mcpRequest("2", "tools/call", R"({"n":2})"));
  ASSERT_TRUE(one && two);
  ASSERT_EQ(one->payload, R"({"n":1})");
  ASSERT_NE(one->id, two->id);
  ASSERT_TRUE(app.send(two->id, resultReply(two->id, R"({"for":2})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", R"({"for":2})"));
  ASSERT_TRUE(app.send(one->id, resultReply(one->id, R"({"for":1})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", R"({"for":1})"));
}

TEST_F(ForwardingTest, RequestsSharingAnIdEachGetTheirOwnResponse) {
  start();
  auto one = forward(mcpRequest("7", "tools/call", R"({"n":1})"));
  auto two = forward(mcpRequest("7", "tools/call", R"({"n":2})"));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->id, two->id);
  ASSERT_TRUE(app.send(two->id, resultReply(two->id, R"({"for":2})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("7", R"({"for":2})"));
  ASSERT_TRUE(app.send(one->id, resultReply(one->id, R"({"for":1})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("7", R"({"for":1})"));
}

TEST_F(ForwardingTest, ManyConcurrentRequestsEachGetTheirOwnReply) {
  constexpr int kCount = 40;
  start();
  std::string input;
  for (int i = 0; i < kCount; ++i) {
    input += mcpRequest(std::to_string(i), "tools/call", R"({"n":)" + std::to_string(i) + "}") + "\n";
  }
  ASSERT_TRUE(bridge->write(input));
  ASSERT_TRUE(app.waitForLine(kCount - 1));
  auto lines = app.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> ids;
  std::vector<std::string> want;
  // Answer in the reverse order of arrival, echoing each payload back.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    ASSERT_TRUE(it->request) << "garbled request line: " << it->line;
    ids.insert(it->request->id);
    ASSERT_TRUE(app.send(it->request->id, resultReply(it->request->id, it->request->payload)));
  }
  for (int i = 0; i < kCount; ++i) {
    want.push_back(mcpResult(std::to_string(i), R"({"n":)" + std::to_string(i) + "}"));
    EXPECT_TRUE(bridge->readLine());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(sorted(bridge->stdoutLines()), sorted(want));
}

TEST_F(ForwardingTest, SlowRequestDoesNotHoldUpOthers) {
  app.setAutoReply([](const AppRequest& r) -> std::optional<std::string> {
    if (r.method == "bridge.ping") return resultReply(r.id, "{}");
    return std::nullopt;
  });
  start();
  auto slow = forward(mcpRequest("1", "tools/call", R"({"name":"slow"})"));
  ASSERT_TRUE(slow);
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "initialize")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", kInitializeResult));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("3", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpResult("3", "{}"));
  ASSERT_TRUE(app.send(slow->id, resultReply(slow->id, R"({"late":true})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", R"({"late":true})"));
}

TEST_F(ForwardingTest, AppClosingTheSocketFailsEveryPendingRequestThenRedials) {
  start();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(forward(mcpRequest(std::to_string(i), "tools/call", "{}")));
  app.closeNewest();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto line = bridge->readLine();
    ASSERT_TRUE(line) << "only " << i << " of 3 requests were answered";
    got.push_back(*line);
  }
  EXPECT_EQ(sorted(got), sorted({mcpError("1", -32603, "Socket closed"), mcpError("2", -32603, "Socket closed"),
                                 mcpError("3", -32603, "Socket closed")}));
  EXPECT_TRUE(app.waitConnectionClosed(1));

  app.autoReplyByMethod();
  ASSERT_TRUE(bridge->writeLine(mcpRequest("4", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpResult("4", "{}"));
  EXPECT_EQ(app.acceptedCount(), 2);
  EXPECT_EQ(app.lines().back().conn, 2);
  finish();
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

TEST_F(ForwardingTest, ReplyWithoutFinalLineFeedBeforeCloseIsNotDelivered) {
  start();
  auto r = forward(mcpRequest("1", "tools/call", "{}"));
  ASSERT_TRUE(r);
  std::string reply = resultReply(r->id, "{}");
  reply.pop_back();
  ASSERT_TRUE(app.send(r->id, reply));
  app.closeNewest();
  EXPECT_EQ(bridge->readLine(), mcpError("1", -32603, "Socket closed"));
}

TEST_F(ForwardingTest, AppGoneAnswersNotConnectedAndKeepsServing) {
  start();
  ASSERT_TRUE(app.waitConnections(1));
  app.stopListening();
  app.closeNewest();
  ASSERT_TRUE(app.waitConnectionClosed(1));

  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpError("1", -32603, "Not connected to Velmarin app"));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "initialize")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", kInitializeResult));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("3", "resources/read", R"({"uri":"a"})")));
  EXPECT_EQ(bridge->readLine(), mcpError("3", -32603, "Not connected to Velmarin app"));

  // Back again: the next request dials.
  app.autoReplyByMethod();
  app.restartListening();
  ASSERT_TRUE(bridge->writeLine(mcpRequest("4", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpResult("4", "{}"));
  EXPECT_EQ(app.acceptedCount(), 2);
  finish();
  // Failed dials are not logged.
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

// A request line that cannot be written fails with the write error, and so
// does every request pending on that connection; the connection is dropped
// and the next request dials a new one, whose requests are not touched.
TEST_F(ForwardingTest, WriteFailureFailsTheRequestsOfThatConnectionOnly) {
  if (!FakeApp::canShutReading()) {
    GTEST_SKIP() << "this system does not fail a write to a peer whose reading side is shut";
  }
  start();
  auto pending = forward(mcpRequest("1", "tools/call", "{}"));
  ASSERT_TRUE(pending);
  app.shutReadNewest();  // the bridge still reads, but its next write breaks
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "ping")));
  auto first = bridge->readLine();
  auto second = bridge->readLine();
  ASSERT_TRUE(first && second) << "got: " << first.value_or("<none>") << " / " << second.value_or("<none>");
  std::vector<std::string> got = sorted({*first, *second});
  const std::string head1 = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":")";
  const std::string head2 = R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":")";
  ASSERT_EQ(got[0].rfind(head1, 0), 0u) << got[0];
  ASSERT_EQ(got[1].rfind(head2, 0), 0u) << got[1];
  // Both carry the same write error.
  EXPECT_EQ(got[0].substr(head1.size()), got[1].substr(head2.size()));
  EXPECT_GT(got[0].size(), head1.size() + 3);
  EXPECT_TRUE(app.waitConnectionClosed(1));

  auto onNew = forward(mcpRequest("3", "tools/call", R"({"n":3})"));
  ASSERT_TRUE(onNew);
  EXPECT_EQ(app.lines().back().conn, 2);
  ASSERT_TRUE(bridge->writeLine(mcpRequest("4", "initialize")));
  EXPECT_EQ(bridge->readLine(), mcpResult("4", kInitializeResult));
  ASSERT_TRUE(app.send(onNew->id, resultReply(onNew->id, R"({"n":3})")));
  EXPECT_EQ(bridge->readLine(), mcpResult("3", R"({"n":3})"));
  finish();
  EXPECT_EQ(bridge->stdoutLines().size(), 4u);
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

TEST_F(ForwardingTest, EndOfInputWaitsForRequestsInFlight) {
  start();
  auto one = forward(mcpRequest("1", "tools/call", "{}"));
  auto two = forward(mcpRequest("2", "tools/list"));
  ASSERT_TRUE(one && two);
  bridge->closeStdin();
  ASSERT_TRUE(app.send(two->id, resultReply(two->id, R"({"tools":[{"name":"t"}]})")));
  ASSERT_TRUE(app.send(one->id, errorReply(one->id, "VELMARIN_NOT_FOUND", "no tool")));
  ASSERT_TRUE(exitsWith(*bridge, 0));
  EXPECT_EQ(sorted(bridge->stdoutLines()),
            sorted({mcpResult("2", R"({"tools":[{"name":"t"}]})"), mcpError("1", -32602, "no tool")}));
  EXPECT_TRUE(app.waitConnectionClosed(1));
}

TEST_F(ForwardingTest, ReplyOfSeveralMebibytesIsRoutedWhole) {
  start();
  auto r = forward(mcpRequest("1", "tools/call", "{}"));
  ASSERT_TRUE(r);
  std::string blob(6 << 20, 'x');
  for (std::size_t i = 0; i < blob.size(); i += 4099) blob[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(app.send(r->id, resultReply(r->id, R"({"blob":")" + blob + R"(","end":true})")));
  auto line = bridge->readLine(20000ms);
  ASSERT_TRUE(line);
  std::string want = mcpResult("1", R"({"blob":")" + blob + R"(","end":true})");
  EXPECT_EQ(line->size(), want.size());
  EXPECT_TRUE(*line == want) << "the large result came back altered";
}

TEST_F(ForwardingTest, LargeRequestPayloadReachesTheAppWhole) {
  start();
  std::string text(900000, 'y');
  auto r = forward(mcpRequest("1", "tools/call", R"({"text":")" + text + R"("})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->payload == R"({"text":")" + text + R"("})") << "payload size " << r->payload.size();
  ASSERT_TRUE(app.send(r->id, resultReply(r->id, "{}")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", "{}"));
}

}  // namespace
}  // namespace integ
