// What standard error tells a person: the diagnostic log that VELMARIN_BRIDGE_LOG=debug turns
// on, and the hint when standard input is a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <tuple>

#include "harness.hpp"
#include "log_text.hpp"

#ifndef MCPB_TESTING_BRIDGE_PATH
#error "MCPB_TESTING_BRIDGE_PATH must name the mcp-bridge-testing binary"
#endif

namespace integ {
namespace {

using integ::PrintTo;

// Words no log line may carry: the tokens, and markers inside payloads and results.
const char* const kSecrets[] = {"secret-token", "wrong-token", "payload-marker", "result-marker"};

class DiagnosticSession;

// One session with the bridge, run with the diagnostic log on and off. Expected lines are
// written without the prefix; those that start with "+ " appear only with the log on.
// Placeholders: {sock}, {version}, {platform}, {traceN} and {idN} (the trace id and the id
// of the app's N-th request), {enoent} (the system's words for a missing file).
struct DiagnosticCase {
  std::string name;
  std::string limits;  // MCPB_TESTING_LIMITS for the test build; empty: the real program
  std::function<void(DiagnosticSession&)> drive;
  std::vector<std::string> logged;
};

class DiagnosticSession : public ::testing::TestWithParam<std::tuple<DiagnosticCase, bool>>, public BridgeFixture {
 public:
  // Answers every request by method; tools/call with a result that carries a marker, and a
  // request with the wrong token with the app's refusal.
  void SetUp() override {
    app.setAutoReply([](const AppRequest& r) -> std::optional<std::string> {
      if (r.authorization != "Bearer secret-token") return errorReply(r.id, "VELMARIN_UNAUTHORIZED", "invalid token");
      if (r.method == "tools/call") {
        if (r.payload.find("silence") != std::string::npos) return std::nullopt;
        return resultReply(r.id, R"({"content":[{"type":"text","text":"result-marker"}]})");
      }
      return resultReply(r.id, "{}");
    });
  }

  // Sends a request and expects `response` for it.
  void roundTrip(const std::string& request, const std::string& response) {
    ASSERT_TRUE(bridge->writeLine(request));
    EXPECT_EQ(bridge->readLine(), response);
  }
  void ping(const std::string& id) { roundTrip(mcpRequest(id, "ping"), mcpResult(id, "{}")); }

  // The app ends the connection, and the bridge has seen it.
  void appCloses() {
    app.closeNewest();
    ASSERT_TRUE(app.waitConnectionClosed(app.acceptedCount()));
  }

  std::unique_ptr<BridgeProcess> bridge;
};

std::string replaceAll(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
    text.replace(at, key.size(), value);
  }
  return text;
}

TEST_P(DiagnosticSession, LogsWhatHappenedOnlyWhenAskedAndNoSecrets) {
  const auto& [c, on] = GetParam();
  BridgeOptions options = defaultOptions();
  if (on) options.env.emplace_back("VELMARIN_BRIDGE_LOG", "debug");
  if (!c.limits.empty()) {
    options.program = MCPB_TESTING_BRIDGE_PATH;
    options.env.emplace_back("MCPB_TESTING_LIMITS", c.limits);
  }
  bridge = std::make_unique<BridgeProcess>(options);
  ASSERT_TRUE(app.waitConnections(1));
  c.drive(*this);
  if (HasFatalFailure()) return;
  bridge->closeStdin();
  ASSERT_TRUE(exitsWith(*bridge, 0));

  std::vector<std::pair<std::string, std::string>> values = {
      {"{sock}", app.socketPath()},
      {"{version}", MCPB_PROJECT_VERSION},
      {"{platform}", testsupport::platformName()},
      {"{enoent}", std::strerror(ENOENT)},
  };
  const auto lines = app.lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].request) continue;
    values.emplace_back("{trace" + std::to_string(i) + "}", lines[i].request->traceId);
    values.emplace_back("{id" + std::to_string(i) + "}", lines[i].request->id);
  }
  std::vector<std::string> expected = startLines(app.socketPath());
  for (std::string line : c.logged) {
    if (line.rfind("+ ", 0) == 0) {
      if (!on) continue;
      line.erase(0, 2);
    }
    for (const auto& [key, value] : values) line = replaceAll(line, key, value);
    expected.push_back("[mcp-bridge] " + line);
  }
  std::vector<std::string> logged = bridge->stderrLines();
  for (const std::string& line : logged) {
    for (const char* secret : kSecrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  for (std::string& line : logged) line = testsupport::maskDurations(line);
  EXPECT_EQ(logged, expected);
}

const std::string kStart = "+ Diagnostic log on: mcp-bridge {version} on {platform}";
const std::string kConnected = "+ Connected to Velmarin app";
const std::string kCall = R"({"name":"greet","arguments":{"text":"payload-marker"}})";
// The line "secret-token is no reply", read as a reply.
const std::string kTokenLineUnread =
    "Failed to parse bridge response: unexpected character 's' at offset 0, expected a value";

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, DiagnosticSession,
    ::testing::Combine(
        ::testing::Values(
            DiagnosticCase{"ForwardedRequest", "",
                           [](DiagnosticSession& s) {
                             s.roundTrip(mcpRequest("1", "tools/call", kCall),
                                         mcpResult("1", R"({"content":[{"type":"text","text":"result-marker"}]})"));
                           },
                           {kStart, kConnected,
                            "+ Request done: id=1 method=tools/call tool=greet traceId={trace0} duration=?ms outcome=ok"}},
            DiagnosticCase{"AppClosesThenBridgeReconnects", "",
                           [](DiagnosticSession& s) {
                             s.ping("1");
                             s.appCloses();
                             s.ping("\"two\"");
                           },
                           {kStart, kConnected,
                            "+ Request done: id=1 method=bridge.ping traceId={trace0} duration=?ms outcome=ok",
                            "+ Lost connection to Velmarin app: Socket closed", kConnected,
                            "+ Request done: id=\"two\" method=bridge.ping traceId={trace1} duration=?ms outcome=ok"}},
            DiagnosticCase{"DialFails", "",
                           [](DiagnosticSession& s) {
                             s.app.stopListening();
                             s.appCloses();
                             s.roundTrip(mcpRequest("1", "tools/call", kCall),
                                         mcpError("1", -32603, "Not connected to Velmarin app"));
                             s.app.restartListening();
                             s.ping("2");
                           },
                           {kStart, kConnected, "+ Lost connection to Velmarin app: Socket closed",
                            "+ Failed to dial Velmarin app: dial unix {sock}: {enoent}",
                            "+ Failed to dial Velmarin app: dial unix {sock}: {enoent}",
                            "+ Failed to dial Velmarin app: dial unix {sock}: {enoent}",
                            "+ Request done: id=1 method=tools/call tool=greet traceId=none duration=?ms outcome=error "
                            "code=-32603 message=Not connected to Velmarin app",
                            kConnected,
                            "+ Request done: id=2 method=bridge.ping traceId={trace0} duration=?ms outcome=ok"}},
            DiagnosticCase{"WrongToken", "",
                           [](DiagnosticSession& s) {
                             writeFile(s.tokenPath, "wrong-token\n");
                             s.roundTrip(mcpRequest("1", "tools/call", kCall), mcpError("1", -32600, "invalid token"));
                           },
                           {kStart, kConnected,
                            "+ Request done: id=1 method=tools/call tool=greet traceId={trace0} duration=?ms outcome=error "
                            "code=-32600 message=invalid token"}},
            // The reply that comes after its request's time limit matches no request.
            DiagnosticCase{"LateReplyIsDropped", "other=80",
                           [](DiagnosticSession& s) {
                             s.roundTrip(mcpRequest("1", "tools/call", R"({"name":"silence"})"),
                                         mcpError("1", -32603, "Request 'tools/call' timed out after 80ms"));
                             auto late = s.app.waitForRequest(0);
                             ASSERT_TRUE(late);
                             ASSERT_TRUE(s.app.send(late->id, resultReply(late->id, R"({"text":"result-marker"})")));
                             // Replies are read in order: once this one is answered, the late one was seen.
                             s.ping("2");
                           },
                           {kStart, kConnected,
                            "+ Request done: id=1 method=tools/call tool=silence traceId={trace0} duration=?ms outcome=timeout",
                            "+ Reply dropped: id={id0}: no request waits for it",
                            "+ Request done: id=2 method=bridge.ping traceId={trace1} duration=?ms outcome=ok"}},
            // An app that quotes the token it got, in a line that is no reply, in the id of a
            // reply to nobody and in its error: the host and the log see a marker instead. A
            // result that quotes it reaches the host unchanged.
            DiagnosticCase{"AppQuotesTheToken", "",
                           [](DiagnosticSession& s) {
                             s.app.setAutoReply([](const AppRequest& r) {
                               if (r.payload.find("in-result") != std::string::npos) {
                                 return resultReply(r.id, R"({"text":")" + testsupport::tokenOf(r) + "\"}");
                               }
                               return testsupport::tokenQuotingReplies(r, "VELMARIN_UNAUTHORIZED", "bad token $TOKEN");
                             });
                             s.roundTrip(mcpRequest("1", "tools/call", kCall),
                                         mcpError("1", -32600, "bad token [token hidden]"));
                             s.roundTrip(mcpRequest("2", "tools/call", R"({"name":"in-result"})"),
                                         mcpResult("2", R"({"text":"secret-token"})"));
                           },
                           {kStart, kConnected, kTokenLineUnread,
                            "+ Reply dropped: id=[token hidden]: no request waits for it",
                            "+ Request done: id=1 method=tools/call tool=greet traceId={trace0} duration=?ms outcome=error "
                            "code=-32600 message=bad token [token hidden]",
                            "+ Request done: id=2 method=tools/call tool=in-result traceId={trace1} duration=?ms outcome=ok"}},
            // The app quotes the token as its own JSON encoder escaped it (`\/`, \u for
            // non-ASCII), percent-encoded, and a piece of it: each is hidden too.
            DiagnosticCase{"AppQuotesTheTokenEncoded", "",
                           [](DiagnosticSession& s) {
                             writeFile(s.tokenPath, "q9/Zk+Wm/\xC3\xA9-Tx7Lp0Q==\n");
                             s.app.setAutoReply([](const AppRequest& r) {
                               return testsupport::tokenQuotingReplies(
                                   r, "VELMARIN_UNAUTHORIZED",
                                   "json $JSON_TOKEN, percent $PERCENT_TOKEN, piece $PIECE_OF_TOKEN");
                             });
                             s.roundTrip(mcpRequest("1", "tools/call", kCall),
                                         mcpError("1", -32600,
                                                  "json [token hidden], percent [token hidden], piece [token hidden]"));
                           },
                           {kStart, kConnected,
                            "Failed to parse bridge response: unexpected character 'q' at offset 0, expected a value",
                            "+ Reply dropped: id=[token hidden]: no request waits for it",
                            "+ Request done: id=1 method=tools/call tool=greet traceId={trace0} duration=?ms outcome=error "
                            "code=-32600 message=json [token hidden], percent [token hidden], piece [token hidden]"}},
            // The token file is replaced while the request waits: both the token the request
            // carried and the one the file holds now are hidden.
            DiagnosticCase{"TokenReplacedWhileItsRequestWaits", "",
                           [](DiagnosticSession& s) {
                             s.app.setWorkTime([](const AppRequest&) { return testsupport::kUntilReleased; });
                             s.app.setAutoReply([](const AppRequest& r) {
                               return testsupport::tokenQuotingReplies(r, "VELMARIN_UNAUTHORIZED",
                                                                       "bad token $TOKEN, expected wrong-token");
                             });
                             ASSERT_TRUE(s.bridge->writeLine(mcpRequest("1", "tools/call", kCall)));
                             ASSERT_TRUE(s.app.waitForRequest(0));
                             writeFile(s.tokenPath, "wrong-token\n");
                             ASSERT_TRUE(s.app.release());
                             EXPECT_EQ(s.bridge->readLine(),
                                       mcpError("1", -32600, "bad token [token hidden], expected [token hidden]"));
                           },
                           {kStart, kConnected, kTokenLineUnread,
                            "+ Reply dropped: id=[token hidden]: no request waits for it",
                            "+ Request done: id=1 method=tools/call tool=greet traceId={trace0} duration=?ms outcome=error "
                            "code=-32600 message=bad token [token hidden], expected [token hidden]"}}),
        ::testing::Bool()),
    [](const auto& row) { return std::get<0>(row.param).name + (std::get<1>(row.param) ? "On" : "Off"); });

// Only the exact value "debug" turns the log on. Any other non-empty value, and any value of
// VELMARIN_BRIDGE_CONNECT but "on-demand", leaves the run as it is, and one line says so,
// with the value cut and escaped as any value from outside.
struct IgnoredValue {
  std::string name;
  std::string variable;
  std::string value;
  std::vector<std::string> logged;  // after the start lines
};

class DiagnosticVariableTest : public ::testing::TestWithParam<IgnoredValue>, public BridgeFixture {};

TEST_P(DiagnosticVariableTest, UnknownValueIsNamedOnceAndChangesNothing) {
  const IgnoredValue& row = GetParam();
  app.autoReplyByMethod();
  BridgeOptions options = defaultOptions();
  options.env.emplace_back(row.variable, row.value);
  BridgeProcess bridge(options);
  ASSERT_TRUE(app.waitConnections(1)) << "the bridge did not connect at start";
  ASSERT_TRUE(bridge.writeLine(mcpRequest("1", "ping")));
  EXPECT_EQ(bridge.readLine(), mcpResult("1", "{}"));
  bridge.closeStdin();
  ASSERT_TRUE(exitsWith(bridge, 0));
  std::vector<std::string> expected = startLines(app.socketPath());
  for (const std::string& line : row.logged) expected.push_back("[mcp-bridge] " + line);
  EXPECT_EQ(bridge.stderrLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, DiagnosticVariableTest,
    ::testing::Values(
        IgnoredValue{"Empty", "VELMARIN_BRIDGE_LOG", "", {}},
        IgnoredValue{"UpperCase", "VELMARIN_BRIDGE_LOG", "DEBUG",
                     {R"(Ignoring VELMARIN_BRIDGE_LOG="DEBUG": the known value is "debug")"}},
        IgnoredValue{"TrailingSpace", "VELMARIN_BRIDGE_LOG", "debug ",
                     {R"(Ignoring VELMARIN_BRIDGE_LOG="debug ": the known value is "debug")"}},
        IgnoredValue{"One", "VELMARIN_BRIDGE_LOG", "1", {R"(Ignoring VELMARIN_BRIDGE_LOG="1": the known value is "debug")"}},
        IgnoredValue{"LineFeedIsEscaped", "VELMARIN_BRIDGE_LOG", "true\n[mcp-bridge] forged",
                     {R"(Ignoring VELMARIN_BRIDGE_LOG="true\n[mcp-bridge] forged": the known value is "debug")"}},
        IgnoredValue{"LongValueIsCut", "VELMARIN_BRIDGE_LOG", std::string(250, 'x'),
                     {"Ignoring VELMARIN_BRIDGE_LOG=\"" + std::string(200, 'x') +
                      "...(+50 bytes)\": the known value is \"debug\""}},
        IgnoredValue{"ConnectEmpty", "VELMARIN_BRIDGE_CONNECT", "", {}},
        IgnoredValue{"ConnectMisspelt", "VELMARIN_BRIDGE_CONNECT", "ondemand",
                     {R"(Ignoring VELMARIN_BRIDGE_CONNECT="ondemand": the known value is "on-demand")"}}),
    [](const auto& row) { return row.param.name; });

// ---- The terminal hint ----

// A pseudo-terminal: its controlling side, and the path of the terminal the bridge reads.
struct PseudoTerminal {
  int controller = -1;
  std::string path;
  ~PseudoTerminal() {
    if (controller >= 0) ::close(controller);
  }
  bool open() {
    controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || ::grantpt(controller) != 0 || ::unlockpt(controller) != 0) return false;
    const char* name = ::ptsname(controller);
    if (name == nullptr) return false;
    path = name;
    return true;
  }
};

struct StdinKind {
  std::string name;
  bool terminal;
};

class TerminalHintTest : public ::testing::TestWithParam<StdinKind>, public BridgeFixture {};

TEST_P(TerminalHintTest, OnlyATerminalGetsTheHint) {
  PseudoTerminal terminal;
  BridgeOptions options = defaultOptions();
  if (GetParam().terminal) {
    if (!terminal.open()) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    options.stdinFile = terminal.path;
  }
  BridgeProcess bridge(options);
  // Signals are handled once the bridge dials the app.
  ASSERT_TRUE(app.waitConnections(1));
  bridge.signal(SIGTERM);
  ASSERT_TRUE(exitsWith(bridge, 0));
  std::vector<std::string> expected = startLines(app.socketPath());
  if (GetParam().terminal) {
    expected.push_back(
        "[mcp-bridge] Standard input is a terminal: mcp-bridge reads one MCP JSON-RPC message per line from it, as an "
        "MCP host sends them; to check a set-up, run mcp-bridge-check");
  }
  EXPECT_EQ(bridge.stderrLines(), expected);
  EXPECT_TRUE(bridge.stdoutLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Diagnostics, TerminalHintTest,
                         ::testing::Values(StdinKind{"PseudoTerminal", true}, StdinKind{"Pipe", false}),
                         [](const auto& row) { return row.param.name; });

// A person who types mcp-bridge at a terminal is answered; a host, which never gives the
// bridge a terminal, passes arguments that change nothing. None of these runs has the
// variables a host sets.
struct TerminalRow {
  std::string name;
  bool terminal;
  std::vector<std::string> args;
  int exitCode;
  std::string firstOutLine;  // empty: nothing on standard output
  std::vector<std::string> err;
};

class PersonAtTerminalTest : public ::testing::TestWithParam<TerminalRow> {};

const std::string kVariableMissing = "[mcp-bridge] ERROR: VELMARIN_SOCKET_PATH environment variable is required";

TEST_P(PersonAtTerminalTest, IsAnsweredWhereAHostIsNot) {
  const TerminalRow& row = GetParam();
  PseudoTerminal terminal;
  BridgeOptions options;
  options.args = row.args;
  if (row.terminal) {
    if (!terminal.open()) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
    options.stdinFile = terminal.path;
  }
  BridgeProcess bridge(options);
  ASSERT_TRUE(exitsWith(bridge, row.exitCode));
  const std::vector<std::string> out = bridge.stdoutLines();
  if (row.firstOutLine.empty()) {
    EXPECT_TRUE(out.empty());
  } else {
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), row.firstOutLine);
  }
  EXPECT_EQ(bridge.stderrLines(), row.err);
}

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, PersonAtTerminalTest,
    ::testing::Values(
        TerminalRow{"Version", true, {"--version"}, 0, "mcp-bridge " MCPB_PROJECT_VERSION, {}},
        TerminalRow{"Help", true, {"--help"}, 0, "Usage: mcp-bridge", {}},
        TerminalRow{"BareWithoutVariables",
                    true,
                    {},
                    1,
                    "",
                    {"[mcp-bridge] An MCP host starts mcp-bridge with its variables set: see mcp-bridge --help and man "
                     "mcp-bridge, or run mcp-bridge-check",
                     kVariableMissing}},
        TerminalRow{"HostsArgumentsChangeNothing", false, {"--version"}, 1, "", {kVariableMissing}}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace integ
