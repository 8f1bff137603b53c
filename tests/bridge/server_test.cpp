#include "bridge/server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "log_text.hpp"
#include "manual_clock.hpp"
#include "mcpb_version.hpp"
#include "temp_dir.hpp"

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::AppRequest;

// Our end of one of the server's standard streams, read line by line.
class StreamEnd {
 public:
  explicit StreamEnd(int fd) : fd_(fd) {}

  // The next whole line, without its line feed; nullopt at the end or after `timeout`.
  std::optional<std::string> readLine(testsupport::Duration timeout = testsupport::kWait) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Every line until the other end closes.
  std::vector<std::string> readToEnd() {
    std::vector<std::string> lines;
    while (auto line = readLine()) lines.push_back(*line);
    return lines;
  }

 private:
  int fd_;
  std::string buffer_;
};

// A server in this process, its loop on a thread of its own, its three standard streams
// socket pairs whose other ends the test holds, and the fake app on a real Unix socket.
class ServerTest : public testing::Test {
 protected:
  ServerTest() : app_(dir_.file("app.sock")) {
    testsupport::writeFile(dir_.file("token"), "tok\n");
    for (int* pair : {in_, out_, err_}) EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    responses_ = StreamEnd(out_[0]);
  }
  ~ServerTest() override {
    if (runner_.joinable()) finish();
    for (int* pair : {in_, out_, err_}) {
      for (int i = 0; i < 2; ++i) {
        if (pair[i] >= 0) ::close(pair[i]);
      }
    }
  }

  void start(Diagnostics diagnostics, Limits limits = {}, std::size_t maxReplyLine = transport::kMaxReplyLine) {
    AppClientOptions options;
    options.maxReplyLine = maxReplyLine;
    options.socketPath = app_.socketPath();
    options.tokenPath = dir_.file("token");
    options.timeouts = limits.timeouts;
    if (manualTime_) options.clock = transport::ManualClock::maker(clock_);
    StartOptions startOptions;
    startOptions.diagnostics = diagnostics;
    server_.emplace(loop_.get_executor(), Streams{in_[1], out_[1], err_[1]}, std::move(options), limits,
                    std::move(startOptions));
    asio::co_spawn(loop_, serve(), [this](std::exception_ptr e) {
      if (e) failure_ = e;
      loop_.stop();
    });
    runner_ = std::thread([this] { loop_.run(); });
  }

  asio::awaitable<void> serve() {
    auto ran = co_await server_->run();
    EXPECT_TRUE(ran) << ran.error().message;
  }

  // Moves the server's fake time on (see manualTime_), on its loop, and waits until it has.
  void advance(std::chrono::milliseconds by) {
    std::promise<void> moved;
    asio::post(loop_, [&] {
      clock_->advance(by);
      moved.set_value();
    });
    moved.get_future().wait();
  }

  void send(std::string_view line) {
    const std::string bytes = std::string(line) + "\n";
    ASSERT_EQ(::write(in_[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Ends standard input, waits for the run to end, and returns everything logged.
  std::vector<std::string> finish() {
    ::shutdown(in_[0], SHUT_WR);
    runner_.join();
    if (failure_) ADD_FAILURE() << "the run ended with an exception";
    server_->flushLog(std::chrono::seconds(5));
    ::close(err_[1]);
    err_[1] = -1;
    return StreamEnd(err_[0]).readToEnd();
  }

  std::vector<std::string> startLines() const {
    return {"[mcp-bridge] Starting MCP bridge...", "[mcp-bridge] Configuration loaded: socketPath=" + app_.socketPath()};
  }

  // Tools answer by name: "fail" with an app error, anything else with one text.
  void answerTools() {
    app_.setAutoReply([](const AppRequest& r) -> std::optional<std::string> {
      if (r.payload.find(R"("name":"fail")") != std::string::npos) {
        return testsupport::errorReply(r.id, "VELMARIN_NOT_FOUND", "no such tool");
      }
      return testsupport::resultReply(r.id, R"({"content":[{"type":"text","text":"hi"}]})");
    });
  }

  testsupport::TempDir dir_;
  testsupport::FakeApp app_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  StreamEnd responses_{-1};
  asio::io_context loop_;
  std::optional<Server> server_;  // destroyed before the loop, which then no longer runs
  std::thread runner_;
  std::exception_ptr failure_;
  bool manualTime_ = false;  // set before start(): the server's time moves only by advance()
  transport::ManualClock* clock_ = nullptr;
};

TEST_F(ServerTest, AnswersForwardsAndLogs) {
  answerTools();
  Limits limits;
  limits.loggedValueBytes = 16;
  start(Diagnostics::off, limits);

  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  auto initialized = responses_.readLine();
  ASSERT_TRUE(initialized);
  EXPECT_EQ(initialized->rfind(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":)", 0), 0u) << *initialized;

  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"greet"}})");
  EXPECT_EQ(responses_.readLine(), R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"hi"}]}})");
  auto request = app_.waitForRequest(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "tools/call");
  EXPECT_EQ(request->authorization, "Bearer tok");
  EXPECT_EQ(request->payload, R"({"name":"greet"})");

  send(R"({"jsonrpc":"2.0","id":"three","method":"tools/call","params":{"name":"fail"}})");
  EXPECT_EQ(responses_.readLine(), R"({"jsonrpc":"2.0","id":"three","error":{"code":-32602,"message":"no such tool"}})");

  // The method is a value from outside: the log shows its first 16 bytes.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  auto logged = finish();
  auto expected = startLines();
  expected.push_back("[mcp-bridge] Received notification: notifications/in...(+9 bytes)");
  EXPECT_EQ(logged, expected);
}

// The diagnostic log: the start line, the connection, and one line per forwarded request
// with the trace id that the app received.
TEST_F(ServerTest, DiagnosticLogTellsEachForwardedRequest) {
  answerTools();
  start(Diagnostics::on);
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"greet"}})");
  ASSERT_TRUE(responses_.readLine());
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"fail"}})");
  ASSERT_TRUE(responses_.readLine());
  auto logged = finish();

  auto first = app_.waitForRequest(0);
  auto second = app_.waitForRequest(1);
  ASSERT_TRUE(first && second);
  for (auto& line : logged) line = testsupport::maskDurations(line);
  auto expected = startLines();
  expected.insert(expected.end(),
                  {"[mcp-bridge] Diagnostic log on: mcp-bridge " + std::string(mcpb::kVersion) + " on " +
                       testsupport::platformName(),
                   "[mcp-bridge] Connected to Velmarin app",
                   "[mcp-bridge] Request done: id=1 method=tools/call tool=greet traceId=" + first->traceId +
                       " duration=?ms outcome=ok",
                   "[mcp-bridge] Request done: id=2 method=tools/call tool=fail traceId=" + second->traceId +
                       " duration=?ms outcome=error code=-32602 message=no such tool"});
  EXPECT_EQ(logged, expected);
}

// The diagnostic log times each request on the clock of the time limits: on fake time here,
// which moves only when the test moves it. A request that ran out of time says so, and its
// reply, late, is told of as dropped.
TEST_F(ServerTest, DiagnosticLogTimesRequestsOnTheClockOfTheTimeLimits) {
  manualTime_ = true;
  Limits limits;
  limits.timeouts.other = std::chrono::milliseconds(80);
  start(Diagnostics::on, limits);
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  auto slow = app_.waitForRequest(0);
  ASSERT_TRUE(slow);
  advance(std::chrono::milliseconds(35));
  ASSERT_TRUE(app_.send(slow->id, testsupport::resultReply(slow->id, "{}")));
  ASSERT_TRUE(responses_.readLine());

  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"silence"}})");
  auto silent = app_.waitForRequest(1);
  ASSERT_TRUE(silent);
  advance(std::chrono::milliseconds(79));
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(responses_.readLine(),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Request 'tools/call' timed out after 80ms"}})");
  ASSERT_TRUE(app_.send(silent->id, testsupport::resultReply(silent->id, "{}")));
  // Replies are read in order: once the next request is answered, the late reply was seen.
  app_.setAutoReply([](const AppRequest& r) { return testsupport::resultReply(r.id, "{}"); });
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  ASSERT_TRUE(responses_.readLine());
  auto logged = finish();

  auto ping = app_.waitForRequest(2);
  ASSERT_TRUE(ping);
  auto expected = startLines();
  expected.insert(expected.end(),
                  {"[mcp-bridge] Diagnostic log on: mcp-bridge " + std::string(mcpb::kVersion) + " on " +
                       testsupport::platformName(),
                   "[mcp-bridge] Connected to Velmarin app",
                   "[mcp-bridge] Request done: id=1 method=tools/call tool=slow traceId=" + slow->traceId +
                       " duration=35.0ms outcome=ok",
                   "[mcp-bridge] Request done: id=2 method=tools/call tool=silence traceId=" + silent->traceId +
                       " duration=80.0ms outcome=timeout",
                   "[mcp-bridge] Reply dropped: id=" + silent->id + ": no request waits for it",
                   "[mcp-bridge] Request done: id=3 method=bridge.ping traceId=" + ping->traceId +
                       " duration=0.0ms outcome=ok"});
  EXPECT_EQ(logged, expected);
}

// A finished request's line names the tool or the resource, values from outside like any
// other (cut, escaped), and never an argument.
TEST_F(ServerTest, DiagnosticLogNamesTheToolOrTheResourceAndNoArgument) {
  app_.setAutoReply([](const AppRequest& r) -> std::optional<std::string> {
    if (r.method == "bridge.resource.read") return testsupport::resultReply(r.id, R"({"content":"x","title":"t"})");
    return testsupport::resultReply(r.id, "{}");
  });
  Limits limits;
  limits.loggedValueBytes = 16;
  start(Diagnostics::on, limits);
  const std::pair<std::string, std::string> rows[] = {
      {R"({"name":"greet","arguments":{"text":"arg-marker"}})", " tool=greet traceId="},
      {R"({"name":"two\nlines\u0007"})", R"( tool=two\nlines\u0007 traceId=)"},
      {R"({"name":"a-tool-name-longer-than-the-bound"})", " tool=a-tool-name-long...(+17 bytes) traceId="},
      {R"({"name":"first","name":"last"})", " tool=last traceId="},
      {R"({"arguments":{"name":"arg-marker"}})", " traceId="},
      {R"({"name":42})", " traceId="},
  };
  int id = 0;
  for (const auto& [params, subject] : rows) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":"tools/call","params":)" + params + "}");
    ASSERT_TRUE(responses_.readLine()) << params;
  }
  send(R"({"jsonrpc":"2.0","id":"r","method":"resources/read","params":{"uri":"note://a\tb"}})");
  ASSERT_TRUE(responses_.readLine());
  auto logged = finish();

  std::vector<std::string> done;
  for (const std::string& line : logged) {
    if (line.find("Request done:") != std::string::npos) done.push_back(line);
    EXPECT_EQ(line.find("arg-marker"), std::string::npos) << line;
  }
  ASSERT_EQ(done.size(), std::size(rows) + 1) << testing::PrintToString(logged);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const std::string expected = "method=tools/call" + rows[i].second;
    EXPECT_NE(done[i].find(expected), std::string::npos) << done[i] << "\nlacks: " << expected;
  }
  EXPECT_NE(done.back().find(R"(method=bridge.resource.read uri=note://a\tb traceId=)"), std::string::npos)
      << done.back();
}

}  // namespace
}  // namespace bridge

namespace bridge {
namespace {

// A "resources/list" answer is no longer than a reply line from the app may be: a longer
// translation is refused, and says so.
TEST_F(ServerTest, ARefusedResourceListSaysItIsTooLong) {
  app_.setAutoReply([](const AppRequest& r) -> std::optional<std::string> {
    std::string list = R"({"resources":[{})";
    for (int i = 1; i < 100; ++i) list += ",{}";
    return testsupport::resultReply(r.id, list + "]}");
  });
  start(Diagnostics::off, {}, 1000);
  send(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})");
  EXPECT_EQ(responses_.readLine(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,)"
            R"("message":"resources/list result longer than 1000 bytes once translated"}})");
  finish();
}

}  // namespace
}  // namespace bridge
