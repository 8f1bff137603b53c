#include "bridge/run_bridge.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace bridge {
namespace {

// A starter for threads that the system will not start (a user at the process limit).
void refuseThread(std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category()); }

// A clock whose second reading finds no memory: the first is the dial's at start, the
// second the first forwarded request's.
class ClockOutOfMemoryOnce final : public transport::AlarmClock {
 public:
  explicit ClockOutOfMemoryOnce(std::unique_ptr<transport::AlarmClock> real) : real_(std::move(real)) {}
  TimePoint now() const override {
    if (++readings_ == 2) throw std::bad_alloc();
    return real_->now();
  }
  void setAlarm(TimePoint at) override { real_->setAlarm(at); }

 private:
  std::unique_ptr<transport::AlarmClock> real_;
  mutable int readings_ = 0;
};

// The app's end of each connection, kept open (unread) for the run unless a row closes it.
std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> appEnds;

// Connects to an app at the other end of a socket pair; the `dials`-th dial on does what
// `onDial` says.
Dialer pairDialer(std::function<void(int dial, asio::local::stream_protocol::socket& app)> onDial) {
  auto dials = std::make_shared<int>(0);
  return [onDial, dials](std::string, transport::DialStop&)
             -> asio::awaitable<tl::expected<transport::UnixSocket, asio::error_code>> {
    const auto executor = co_await asio::this_coro::executor;
    transport::UnixSocket ours(executor);
    auto theirs = std::make_unique<asio::local::stream_protocol::socket>(executor);
    asio::local::connect_pair(ours, *theirs);
    ours.non_blocking(true);
    onDial(++*dials, *theirs);
    appEnds.push_back(std::move(theirs));
    co_return std::move(ours);
  };
}

// A pipe that reads as `text`, then ends.
int inputOf(const std::string& text) {
  int ends[2];
  if (::pipe(ends) != 0 || ::write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
  ::close(ends[1]);
  return ends[0];
}

// A pipe nobody reads, full: a writer to it needs a thread.
int fullPipe() {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(ends[1], F_SETFL, 0);
  return ends[1];
}

std::string request(std::string_view id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"}\n";
}

// An answer too long to be written from the loop at once: its writer needs its thread.
std::string initializeWithLongId() { return request('"' + std::string(8192, 'i') + '"', "initialize"); }

struct ExitPath {
  const char* name;
  std::function<void(RunSetup& setup)> arrange;
  int status;
  const char* stderrPattern;  // what standard error (where the fatal line goes) shows
};

void PrintTo(const ExitPath& row, std::ostream* os) { *os << row.name; }

class ExitPathTest : public testing::TestWithParam<ExitPath> {};

// Every way out of a run: the fatal line and status 1, or serving on where one request
// failed. Each runs the whole run in a child process; a fault in the order things are
// destroyed after an exception leaves the loop shows as a crash, or under the sanitizers
// as a report, instead of the expected line.
TEST_P(ExitPathTest, EndsWithTheFatalLineOrServesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ExitPath& row = GetParam();
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("token"), "tok\n");
  const auto run = [&] {
    RunSetup setup;
    setup.streams = Streams{-1, -1, -1};
    setup.client.socketPath = dir.file("app.sock");
    setup.client.tokenPath = dir.file("token");
    setup.client.dial = pairDialer([](int, asio::local::stream_protocol::socket&) {});
    row.arrange(setup);
    runBridge(std::move(setup));
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(row.status), row.stderrPattern);
}

INSTANTIATE_TEST_SUITE_P(
    RunBridge, ExitPathTest,
    testing::Values(
        // While the run waits for more input, the first long answer needs the writer's thread.
        ExitPath{"StdoutThreadCannotStart",
                 [](RunSetup& s) {
                   s.streams.in = inputOf(initializeWithLongId());
                   s.streams.out = STDERR_FILENO;
                   s.streams.startThread = refuseThread;
                 },
                 1, R"(\[mcp-bridge\] ERROR: Failed to start a thread to write to descriptor 2: )"},
        ExitPath{"StderrThreadCannotStart",
                 [](RunSetup& s) {
                   s.streams.in = inputOf(request("1", "initialize"));
                   s.streams.err = fullPipe();
                   s.streams.startThread = refuseThread;
                 },
                 1, R"(\[mcp-bridge\] ERROR: Failed to start a thread to write to descriptor [0-9]+: )"},
        ExitPath{"OutOfMemoryOutsideARequest",
                 [](RunSetup& s) {
                   s.streams.in = inputOf(request("1", "initialize"));
                   s.client.dial = [](std::string, transport::DialStop&)
                       -> asio::awaitable<tl::expected<transport::UnixSocket, asio::error_code>> {
                     throw std::bad_alloc();
                     co_return tl::unexpected(asio::error::no_memory);
                   };
                 },
                 1, R"(\[mcp-bridge\] ERROR: out of memory)"},
        // The app's end closes at once; the request that comes next dials again, and that
        // dial throws while the server waits for more input.
        ExitPath{"ExceptionWhileServing",
                 [](RunSetup& s) {
                   s.streams.in = inputOf(request("1", "tools/list"));
                   s.client.dial = pairDialer([](int dial, asio::local::stream_protocol::socket& app) {
                     if (dial > 1) throw std::runtime_error("the dial broke");
                     app.close();
                   });
                 },
                 1, R"(\[mcp-bridge\] ERROR: the dial broke)"},
        // The first forwarded request finds no memory; it alone fails, and the run goes on.
        // (Standard output is standard error here, where the test sees it.)
        ExitPath{"OutOfMemoryInsideARequestFailsItAlone",
                 [](RunSetup& s) {
                   s.streams.in = inputOf(request("1", "tools/list") + request("2", "initialize"));
                   s.streams.out = STDERR_FILENO;
                   s.client.clock = [](asio::any_io_executor executor, std::function<void()> ring) {
                     return std::unique_ptr<transport::AlarmClock>(
                         new ClockOutOfMemoryOnce(transport::makeSteadyAlarmClock(std::move(executor), std::move(ring))));
                   };
                 },
                 0,
                 R"(\{"jsonrpc":"2.0","id":1,"error":\{"code":-32603,"message":"out of memory"\}\})"
                 "\n"
                 R"(\{"jsonrpc":"2.0","id":2,"result":\{"capabilities")"}),
    [](const testing::TestParamInfo<ExitPath>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace bridge
