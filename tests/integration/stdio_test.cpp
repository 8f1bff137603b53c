// The stdio side: line framing, request/notification classification, method
// dispatch, id echo, the local answers, and how the bridge stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "harness.hpp"

namespace integ {
namespace {

using integ::PrintTo;

const std::string kPrompts = R"({"prompts":[]})";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class StdioTest : public ::testing::Test, public BridgeFixture {
 protected:
  void SetUp() override { app.autoReplyByMethod(); }

  // Ends the input and expects an orderly stop; all output is collected then.
  void finish(BridgeProcess& bridge) {
    bridge.closeStdin();
    expectExitZero(bridge);
  }
  void expectExitZero(BridgeProcess& bridge) {
    ASSERT_TRUE(exitsWith(bridge, 0));
    EXPECT_EQ(bridge.stdoutTail(), "") << "output after the last line feed";
  }
};

TEST_F(StdioTest, LocalAnswersAreByteExactAndNeverReachTheApp) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "initialize")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", kInitializeResult));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "initialized")));
  EXPECT_EQ(bridge->readLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(bridge->writeLine(mcpRequest("3", "prompts/list", R"({"cursor":"next"})")));
  EXPECT_EQ(bridge->readLine(), R"({"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})");
  finish(*bridge);
  EXPECT_EQ(app.lineCount(), 0u);
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

TEST_F(StdioTest, LocalAnswersStillComeAfterTheAppHasGone) {
  auto bridge = startBridge();
  ASSERT_TRUE(app.waitConnections(1));
  app.stopListening();
  app.closeNewest();
  ASSERT_TRUE(app.waitConnectionClosed(1));

  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "initialize")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", kInitializeResult));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "initialized")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", "{}"));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("3", "prompts/list")));
  EXPECT_EQ(bridge->readLine(), mcpResult("3", kPrompts));
  finish(*bridge);
  EXPECT_EQ(app.acceptedCount(), 1);
}

// One request line in, exactly one response line out, nothing logged and the
// app never contacted.
struct Answered {
  std::string name;
  std::string line;
  std::string response;
};

class AnsweredLineTest : public StdioTest, public ::testing::WithParamInterface<Answered> {};

TEST_P(AnsweredLineTest, GetsExactlyThisResponse) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->writeLine(GetParam().line));
  EXPECT_EQ(bridge->readLine(), GetParam().response);
  finish(*bridge);
  EXPECT_EQ(bridge->stdoutLines().size(), 1u);
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
  EXPECT_EQ(app.lineCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    InitializeIgnoresParams, AnsweredLineTest,
    ::testing::Values(
        Answered{"NoParams", mcpRequest("1", "initialize"), mcpResult("1", kInitializeResult)},
        Answered{"NullParams", mcpRequest("1", "initialize", "null"), mcpResult("1", kInitializeResult)},
        Answered{"OtherProtocolVersion",
                 mcpRequest("1", "initialize",
                            R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{}},"clientInfo":{"name":"h","version":"9"}})"),
                 mcpResult("1", kInitializeResult)},
        Answered{"ParamsAnArray", mcpRequest("1", "initialize", "[1,2]"), mcpResult("1", kInitializeResult)}),
    [](const auto& row) { return row.param.name; });

INSTANTIATE_TEST_SUITE_P(
    MethodNotFound, AnsweredLineTest,
    ::testing::Values(
        Answered{"UnknownMethod", mcpRequest("1", "tools/delete"), mcpError("1", -32601, "Method not found: tools/delete")},
        Answered{"CapitalisedPing", mcpRequest("1", "Ping"), mcpError("1", -32601, "Method not found: Ping")},
        Answered{"TrailingBlank", mcpRequest("1", "ping "), mcpError("1", -32601, "Method not found: ping ")},
        Answered{"PrefixedInitialized", mcpRequest("1", "notifications/initialized"),
                 mcpError("1", -32601, "Method not found: notifications/initialized")},
        Answered{"EmptyMethod", mcpRequest("1", ""), mcpError("1", -32601, "Method not found: ")},
        Answered{"MissingMethod", R"({"jsonrpc":"2.0","id":1})", mcpError("1", -32601, "Method not found: ")},
        Answered{"NullMethod", R"({"jsonrpc":"2.0","id":1,"method":null})", mcpError("1", -32601, "Method not found: ")},
        Answered{"MethodTextIsEscapedInMessage", mcpRequest("1", R"(a<b>&\"c\"%s)"),
                 mcpError("1", -32601, R"(Method not found: a\u003cb\u003e\u0026\"c\"%s)")}),
    [](const auto& row) { return row.param.name; });

INSTANTIATE_TEST_SUITE_P(
    IdEcho, AnsweredLineTest,
    ::testing::Values(
        Answered{"Null", mcpRequest("null", "prompts/list"), mcpResult("null", kPrompts)},
        Answered{"String", mcpRequest(R"("abc")", "prompts/list"), mcpResult(R"("abc")", kPrompts)},
        Answered{"FractionKeepsItsSpelling", mcpRequest("1.50", "prompts/list"), mcpResult("1.50", kPrompts)},
        Answered{"ExponentKeepsItsSpelling", mcpRequest("-1E+2", "prompts/list"), mcpResult("-1E+2", kPrompts)},
        Answered{"HugeInteger", mcpRequest("123456789012345678901234567890", "prompts/list"),
                 mcpResult("123456789012345678901234567890", kPrompts)},
        Answered{"ObjectIsCompacted", mcpRequest(R"( { "a" : [ 1 , 2.0 ] , "b" : "x  y" } )", "prompts/list"),
                 mcpResult(R"({"a":[1,2.0],"b":"x  y"})", kPrompts)},
        Answered{"StringEscapesKeptAndAngleEscaped", mcpRequest(R"("<\u00e9\n>")", "prompts/list"),
                 mcpResult(R"("\u003c\u00e9\n\u003e")", kPrompts)},
        Answered{"JsonrpcMissing", R"({"id":7,"method":"prompts/list"})", mcpResult("7", kPrompts)},
        Answered{"JsonrpcOnePointZero", R"({"jsonrpc":"1.0","id":7,"method":"prompts/list"})",
                 mcpResult("7", kPrompts)},
        Answered{"IdAfterMethod", R"({"method":"prompts/list","id":"x"})", mcpResult(R"("x")", kPrompts)},
        Answered{"InitializedAsRequest", mcpRequest("2", "initialized"), mcpResult("2", "{}")},
        // Record keys match ignoring letter case; of a repeated key the later value wins.
        Answered{"MethodKeyInCapitals", R"({"jsonrpc":"2.0","id":1,"METHOD":"prompts/list"})",
                 mcpResult("1", kPrompts)},
        Answered{"RepeatedMethodLaterWins", R"({"jsonrpc":"2.0","id":1,"method":"nope","method":"prompts/list"})",
                 mcpResult("1", kPrompts)}),
    [](const auto& row) { return row.param.name; });

// A message without the exact key "id" is a notification: one log line, no answer.
struct Notification {
  std::string name;
  std::string line;
  std::string logged;
};

class NotificationTest : public StdioTest, public ::testing::WithParamInterface<Notification> {};

TEST_P(NotificationTest, IsOnlyLogged) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->writeLine(GetParam().line));
  finish(*bridge);
  EXPECT_TRUE(bridge->stdoutLines().empty());
  EXPECT_EQ(bridge->stderrLines(), concat(startLines(app.socketPath()), {"[mcp-bridge] " + GetParam().logged}));
  EXPECT_EQ(app.lineCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stdio, NotificationTest,
    ::testing::Values(
        Notification{"InitializedNotice", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                     "Received notification: notifications/initialized"},
        Notification{"InitializedWithoutId", R"({"jsonrpc":"2.0","method":"initialized"})",
                     "Received notification: initialized"},
        Notification{"IdKeyInCapitals", R"({"jsonrpc":"2.0","ID":1,"method":"ping"})", "Received notification: ping"},
        Notification{"IdKeyMixedCase", R"({"jsonrpc":"2.0","Id":1,"method":"tools/call","params":{}})",
                     "Received notification: tools/call"},
        Notification{"OnlyNull", "null", "Received notification: "},
        Notification{"EmptyObject", "{}", "Received notification: "},
        Notification{"PercentSignsPrintedLiterally", R"({"method":"50%s %d%% done"})",
                     "Received notification: 50%s %d%% done"}),
    [](const auto& row) { return row.param.name; });

// A line that is not one JSON object fitting the message is logged and never
// answered, even when it carries an id.
struct Unparsable {
  std::string name;
  std::string line;
};

class UnparsableLineTest : public StdioTest, public ::testing::WithParamInterface<Unparsable> {};

TEST_P(UnparsableLineTest, IsLoggedAndNotAnswered) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->writeLine(GetParam().line));
  finish(*bridge);
  EXPECT_TRUE(bridge->stdoutLines().empty()) << ::testing::PrintToString(bridge->stdoutLines());
  auto err = bridge->stderrLines();
  ASSERT_EQ(err.size(), 3u) << ::testing::PrintToString(err);
  const std::string prefix = "[mcp-bridge] Failed to parse MCP message: ";
  EXPECT_EQ(err[2].rfind(prefix, 0), 0u) << err[2];
  EXPECT_GT(err[2].size(), prefix.size()) << "the reader's error text is missing";
  EXPECT_EQ(app.lineCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stdio, UnparsableLineTest,
    ::testing::Values(Unparsable{"Batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"},
                      Unparsable{"TwoObjects", R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"ping"})"},
                      Unparsable{"TrailingText", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)"},
                      Unparsable{"Truncated", R"({"jsonrpc":"2.0","id":1,"method":"ping")"},
                      Unparsable{"NotJson", "hello"},
                      Unparsable{"TopLevelString", R"("ping")"},
                      Unparsable{"TopLevelNumber", "42"},
                      Unparsable{"MethodIsANumber", R"({"jsonrpc":"2.0","id":1,"method":5})"},
                      Unparsable{"MethodIsAnObject", R"({"jsonrpc":"2.0","id":1,"method":{"name":"ping"}})"},
                      Unparsable{"JsonrpcIsANumber", R"({"jsonrpc":2,"id":1,"method":"ping"})"}),
    [](const auto& row) { return row.param.name; });

TEST_F(StdioTest, BlankLinesAreSkippedSilently) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->write("\n   \n\t\t\n\r\n \t\r \n\n"));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "prompts/list")));
  ASSERT_TRUE(bridge->write("\r\n  \n"));
  finish(*bridge);
  EXPECT_EQ(bridge->stdoutLines(), std::vector<std::string>{mcpResult("1", kPrompts)});
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

// Line endings: CR LF is accepted, and a last line needs no line feed.
struct Framing {
  std::string name;
  std::string input;
  std::vector<std::string> responses;
};

class FramingTest : public StdioTest, public ::testing::WithParamInterface<Framing> {};

TEST_P(FramingTest, AnswersEveryLine) {
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->write(GetParam().input));
  finish(*bridge);
  EXPECT_EQ(sorted(bridge->stdoutLines()), sorted(GetParam().responses));
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Stdio, FramingTest,
    ::testing::Values(
        Framing{"CrLf", mcpRequest("1", "prompts/list") + "\r\n" + mcpRequest("2", "initialized") + "\r\n",
                {mcpResult("1", kPrompts), mcpResult("2", "{}")}},
        Framing{"LastLineWithoutLineFeed", mcpRequest("1", "prompts/list") + "\n" + mcpRequest("2", "initialized"),
                {mcpResult("1", kPrompts), mcpResult("2", "{}")}},
        Framing{"LastLineEndsInCarriageReturn", mcpRequest("1", "prompts/list") + "\r", {mcpResult("1", kPrompts)}},
        Framing{"ForwardedLastLineWithoutLineFeed", mcpRequest("1", "ping"), {mcpResult("1", "{}")}}),
    [](const auto& row) { return row.param.name; });

// The line limit is 1,048,576 bytes counted with the line feed.
struct LineLimit {
  std::string name;
  std::size_t bytesBeforeTerminator;  // the request, padded with blanks
  std::string terminator;
  bool answered;
};

// A prompts/list request of exactly `size` bytes (blanks pad the object).
std::string paddedRequest(std::size_t size) {
  std::string head = R"({"jsonrpc":"2.0","id":1,"method":"prompts/list")";
  std::string line = head + std::string(size - head.size() - 1, ' ') + "}";
  return line;
}

class LineLimitTest : public StdioTest, public ::testing::WithParamInterface<LineLimit> {};

TEST_P(LineLimitTest, ReadsUpToTheLimitAndStopsBeyondIt) {
  const LineLimit& c = GetParam();
  auto bridge = startBridge();
  std::string input = paddedRequest(c.bytesBeforeTerminator) + c.terminator;
  if (!c.terminator.empty()) input += mcpRequest("2", "prompts/list") + "\n";
  // Past the limit the bridge stops reading, so this write may not finish.
  bool written = bridge->write(input);
  if (c.answered) {
    ASSERT_TRUE(written);
    finish(*bridge);
    std::vector<std::string> want{mcpResult("1", kPrompts)};
    if (!c.terminator.empty()) want.push_back(mcpResult("2", kPrompts));
    EXPECT_EQ(sorted(bridge->stdoutLines()), sorted(want));
    EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
  } else {
    if (c.terminator.empty()) bridge->closeStdin();
    // A read failure ends the run by itself; standard input stays open.
    expectExitZero(*bridge);
    EXPECT_TRUE(bridge->stdoutLines().empty()) << ::testing::PrintToString(bridge->stdoutLines());
    auto err = bridge->stderrLines();
    ASSERT_EQ(err.size(), 3u) << ::testing::PrintToString(err);
    EXPECT_EQ(err[2].rfind("[mcp-bridge] Failed to read MCP message: ", 0), 0u) << err[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Stdio, LineLimitTest,
                         ::testing::Values(LineLimit{"LongestLine", 1048575, "\n", true},
                                           LineLimit{"LongestLineCarriageReturnCounts", 1048574, "\r\n", true},
                                           LineLimit{"LongestLastLineWithoutLineFeed", 1048575, "", true},
                                           LineLimit{"OneByteTooLong", 1048576, "\n", false},
                                           LineLimit{"OneByteTooLongWithCarriageReturn", 1048575, "\r\n", false},
                                           LineLimit{"LastLineWithoutLineFeedOneByteTooLong", 1048576, "", false}),
                         [](const auto& row) { return row.param.name; });

TEST_F(StdioTest, OverlongLineStillAnswersTheRequestsInFlight) {
  app.clearAutoReply();
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "ping")));
  auto ping = app.waitForRequest(0);
  ASSERT_TRUE(ping);
  bridge->write(paddedRequest(1048576) + "\n" + mcpRequest("2", "prompts/list") + "\n");
  ASSERT_TRUE(bridge->waitForStderr("Failed to read MCP message: "));
  ASSERT_TRUE(app.send(ping->id, resultReply(ping->id, R"({"ok":true})")));
  expectExitZero(*bridge);
  EXPECT_EQ(bridge->stdoutLines(), std::vector<std::string>{mcpResult("1", R"({"ok":true})")});
}

TEST_F(StdioTest, StdinFromDevNullEndsTheRunAtOnce) {
  BridgeOptions o = defaultOptions();
  o.stdinFile = "/dev/null";
  BridgeProcess bridge(o);
  expectExitZero(bridge);
  EXPECT_TRUE(bridge.stdoutLines().empty());
  EXPECT_EQ(bridge.stderrLines(), startLines(app.socketPath()));
  // The bridge may be gone before the app has taken the connection off its backlog.
  EXPECT_TRUE(app.waitConnections(1));
  EXPECT_TRUE(app.waitConnectionClosed(1));
}

TEST_F(StdioTest, StdinFromRegularFileIsAnsweredWhole) {
  std::string input = dir.file("input.jsonl");
  writeFile(input, mcpRequest("1", "initialize") + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" +
                       "\n" + mcpRequest("2", "ping") + "\n" + mcpRequest("3", "tools/list") + "\n");
  BridgeOptions o = defaultOptions();
  o.stdinFile = input;
  BridgeProcess bridge(o);
  expectExitZero(bridge);
  EXPECT_EQ(sorted(bridge.stdoutLines()), sorted({mcpResult("1", kInitializeResult), mcpResult("2", "{}"),
                                                  mcpResult("3", R"({"tools":[]})")}));
  EXPECT_EQ(bridge.stderrLines(),
            concat(startLines(app.socketPath()), {"[mcp-bridge] Received notification: notifications/initialized"}));
}

TEST_F(StdioTest, SigtermDoesNotWaitForForwardedRequests) {
  app.clearAutoReply();  // the app never answers
  auto bridge = startBridge();
  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "tools/call", R"({"name":"slow"})")));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "tools/list")));
  ASSERT_TRUE(app.waitForRequest(1));
  bridge->signal(SIGTERM);
  // Far below the requests' 30 s limit.
  ASSERT_TRUE(exitsWith(*bridge, 0, 3000ms));
  for (const auto& line : bridge->stderrLines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

}  // namespace
}  // namespace integ
