// What the bridge holds for a host that does not read: its answers wait in the app's
// socket, not in the bridge's memory, and its log lines are dropped and counted. And how
// it starts with a standard stream closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <set>

#include "harness.hpp"

#ifndef MCPB_TESTING_BRIDGE_PATH
#error "MCPB_TESTING_BRIDGE_PATH must name the mcp-bridge-testing binary"
#endif

namespace integ {
namespace {

using integ::PrintTo;

// Memory the bridge may take beyond what it had at the start, for the lines in hand and
// the buffers that read them; far below what the tests push through it.
constexpr std::size_t kSlackKiB = 4 * 1024;

class OutputBoundTest : public ::testing::Test, public BridgeFixture {
 protected:
  // Starts the test build of the bridge with `limits` and waits until it serves.
  void start(const std::string& limits, BridgeOptions options) {
    options.program = MCPB_TESTING_BRIDGE_PATH;
    options.env.emplace_back("MCPB_TESTING_LIMITS", limits);
    bridge = std::make_unique<BridgeProcess>(options);
    ASSERT_TRUE(app.waitConnections(1));
    startRss = statusKiB(bridge->pid(), "VmRSS");
  }
  void start(const std::string& limits) { start(limits, defaultOptions()); }

  // The bridge's peak memory stayed within kSlackKiB of its start (Linux only).
  void expectBoundedMemory() {
    const auto peak = statusKiB(bridge->pid(), "VmHWM");
    if (!kMemoryTells || !startRss || !peak) return;  // no /proc here
    EXPECT_LT(*peak, *startRss + kSlackKiB) << "peak " << *peak << " KiB, " << *startRss << " KiB at the start";
  }

  std::unique_ptr<BridgeProcess> bridge;
  std::optional<std::size_t> startRss;
};

// A host that stops reading while results are due: the bridge stops reading the app's
// replies, which wait in the socket, and once the host reads again every answer comes,
// whole, in full.
TEST_F(OutputBoundTest, AHostThatStopsReadingGetsEveryAnswerOnceItReadsAgain) {
  constexpr int kRequests = 160;
  const std::string text(64 * 1024, 't');
  const std::string result = R"({"content":[{"type":"text","text":")" + text + R"("}]})";
  // The app's thread may still hold the responder when the test ends: it owns the result.
  app.setAutoReply([shared = std::make_shared<const std::string>(result)](const AppRequest& r) {
    return resultReply(r.id, *shared);
  });
  start("output=65536");
  bridge->pauseReading(Output::standardOutput);
  std::string requests;
  for (int i = 1; i <= kRequests; ++i) requests += mcpRequest(std::to_string(i), "tools/call", R"({"name":"big"})") + "\n";
  ASSERT_TRUE(bridge->write(requests));
  if (FakeApp::canTellUnread()) {
    // The app's replies pile up in its socket: the bridge has stopped reading them.
    ASSERT_TRUE(app.waitUnreadAtLeast(128 * 1024)) << "the bridge kept reading the app's replies";
    expectBoundedMemory();
  }
  bridge->resumeReading(Output::standardOutput);
  std::set<std::string> answers;
  for (int i = 1; i <= kRequests; ++i) {
    auto line = bridge->readLine();
    ASSERT_TRUE(line) << "answer " << i << " of " << kRequests << " missing";
    answers.insert(*line);
  }
  for (int i = 1; i <= kRequests; ++i) {
    EXPECT_EQ(answers.count(mcpResult(std::to_string(i), result)), 1u) << "answer " << i << " is not whole";
  }
  expectBoundedMemory();
  bridge->closeStdin();
  ASSERT_TRUE(exitsWith(*bridge, 0));
  EXPECT_EQ(bridge->stdoutTail(), "");
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

// Standard error unread: log lines past the bound are dropped, and once standard error is
// read again (at the latest as the bridge ends) a line says how many.
TEST_F(OutputBoundTest, AnUnreadLogDropsLinesAndThenSaysHowMany) {
  constexpr int kNotifications = 100;
  // Method names are logged whole here (value=...), so that few lines fill the bound.
  start("log=4096 value=65536");
  bridge->pauseReading(Output::standardError);
  const auto method = [](int i) { return "tick" + std::to_string(i) + std::string(60 * 1024, '.'); };
  std::string input;
  for (int i = 0; i < kNotifications; ++i) input += R"({"jsonrpc":"2.0","method":")" + method(i) + "\"}\n";
  input += mcpRequest("1", "initialize") + "\n";
  ASSERT_TRUE(bridge->write(input));
  // Answered after every notification before it has been logged or dropped.
  ASSERT_EQ(bridge->readLine(), mcpResult("1", kInitializeResult));
  expectBoundedMemory();
  bridge->resumeReading(Output::standardError);
  bridge->closeStdin();
  ASSERT_TRUE(exitsWith(*bridge, 0));

  // Each notification was logged whole, in order, or counted in a line about drops; the
  // last line counts the last of them.
  const std::vector<std::string> err = bridge->stderrLines();
  const std::vector<std::string> first = startLines(app.socketPath());
  ASSERT_GT(err.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + 2), first);
  const std::string logged = "[mcp-bridge] Received notification: tick";
  // The count in "[mcp-bridge] N log lines dropped while standard error was not read".
  const auto countIn = [](const std::string& line) -> std::optional<int> {
    const std::string_view prefix = "[mcp-bridge] ";
    const std::string_view suffix = " log lines dropped while standard error was not read";
    if (!line.starts_with(prefix) || !line.ends_with(suffix)) return std::nullopt;
    const std::string digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoi(digits);
  };
  int kept = 0;
  int dropped = 0;
  int previous = -1;
  for (std::size_t i = first.size(); i < err.size(); ++i) {
    if (const auto count = countIn(err[i])) {
      dropped += *count;
      continue;
    }
    ASSERT_EQ(err[i].rfind(logged, 0), 0u) << "line " << i << ": " << err[i].substr(0, 80);
    const int n = std::stoi(err[i].substr(logged.size()));
    EXPECT_GT(n, previous) << "out of order";
    EXPECT_TRUE(err[i] == "[mcp-bridge] Received notification: " + method(n)) << "log line " << n << " is not whole";
    previous = n;
    ++kept;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(kept + dropped, kNotifications);
  EXPECT_TRUE(countIn(err.back())) << err.back().substr(0, 80);
}

// ---- SIGTERM while an answer is going out ----

// The host asks for a large answer and a small one, and stops reading: the bridge has read
// both replies, and the first answer has begun going out.
class SignalWhileAnsweringTest : public OutputBoundTest {
 protected:
  void SetUp() override {
    if (!FakeApp::canTellUnread()) GTEST_SKIP() << "needs to know when the bridge has read the app's replies";
  }

  void startAnswering(const std::string& limits) {
    // The output bound (4 MiB) holds both answers, so that the bridge reads both replies.
    start(limits);
    bridge->pauseReading(Output::standardOutput);
    ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "tools/call", R"({"name":"big"})")));
    ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "tools/call", R"({"name":"small"})")));
    auto big = app.waitForRequest(0);
    auto small = app.waitForRequest(1);
    ASSERT_TRUE(big && small);
    ASSERT_TRUE(app.send(big->id, resultReply(big->id, bigResult) + resultReply(small->id, "{}")));
    ASSERT_TRUE(app.waitAllRead()) << "the bridge did not read the replies";
    // More than a pipe holds: the first bytes of the large answer are in the pipe, the
    // rest is still going out.
    ASSERT_TRUE(bridge->waitUnreadOutput(1)) << "the large answer did not begin";
  }

  const std::string bigResult = R"({"content":[{"type":"text","text":")" + std::string(1 << 20, 'b') + R"("}]})";
};

// The line going out is completed, and the answer behind it, already due, is not begun: the
// host gets whole lines only. Before, the host was left with the 64 KiB in the pipe.
TEST_F(SignalWhileAnsweringTest, CompletesTheLineGoingOutAndBeginsNoOther) {
  startAnswering("grace=20000");
  bridge->signal(SIGTERM);
  bridge->resumeReading(Output::standardOutput);
  ASSERT_TRUE(exitsWith(*bridge, 0));
  const std::vector<std::string> out = bridge->stdoutLines();
  ASSERT_EQ(out.size(), 1u) << "lines: " << out.size();
  EXPECT_TRUE(out[0] == mcpResult("1", bigResult)) << "the answer is not whole: " << out[0].size() << " bytes";
  EXPECT_EQ(bridge->stdoutTail(), "");
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

// A host that never reads again does not keep the bridge from ending: the grace is all it
// waits.
TEST_F(SignalWhileAnsweringTest, EndsAfterTheGraceWhenTheHostDoesNotRead) {
  startAnswering("grace=100");
  bridge->signal(SIGTERM);
  const auto ended = bridge->waitEndUnread();
  ASSERT_TRUE(ended) << "the bridge did not end while the host did not read";
  EXPECT_TRUE(ended->exited && ended->code == 0) << "exit " << ended->code << ", signal " << ended->signal;
  bridge->resumeReading(Output::standardOutput);
  ASSERT_TRUE(exitsWith(*bridge, 0));
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

// A bridge started with a standard stream closed finds /dev/null there: a closed input
// ends the run at once, and a closed output takes the answers without an error.
struct ClosedStream {
  std::string name;
  bool stdinClosed;
  bool stdoutClosed;
};

class ClosedStreamTest : public OutputBoundTest, public ::testing::WithParamInterface<ClosedStream> {};

TEST_P(ClosedStreamTest, EndsAtTheEndOfInputAndLogsNoError) {
  app.autoReplyByMethod();
  BridgeOptions options = defaultOptions();
  options.stdinClosed = GetParam().stdinClosed;
  options.stdoutClosed = GetParam().stdoutClosed;
  start("", options);
  if (!GetParam().stdinClosed) {
    ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "initialize")));
    ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "ping")));
    ASSERT_TRUE(bridge->writeLine(mcpRequest("3", "prompts/list")));
    ASSERT_TRUE(app.waitForRequest(0));
    bridge->closeStdin();
  }
  ASSERT_TRUE(exitsWith(*bridge, 0));
  EXPECT_TRUE(bridge->stdoutLines().empty());
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

INSTANTIATE_TEST_SUITE_P(OutputBound, ClosedStreamTest,
                         ::testing::Values(ClosedStream{"StandardInput", true, false},
                                           ClosedStream{"StandardOutput", false, true},
                                           ClosedStream{"Both", true, true}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace integ
