// Test harness for running the real mcp-bridge binary against the fake app.
//
// BridgeProcess runs the bridge as a child process with pipes on its three
// standard streams; BridgeFixture pairs one with a fake app and a token file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "temp_dir.hpp"

namespace integ {

using namespace std::chrono_literals;

using testsupport::AppRequest;
using testsupport::Duration;
using testsupport::errorReply;
using testsupport::FakeApp;
using testsupport::isUuidV4;
using testsupport::kWait;
using testsupport::ReceivedLine;
using testsupport::resultReply;
using testsupport::TempDir;
using testsupport::withId;
using testsupport::writeFile;

/// How a child ended.
struct ExitStatus {
  bool exited = false;  ///< ended by exit(); `code` is valid
  int code = -1;
  int signal = 0;       ///< ended by this signal when !exited
};

/// Options for starting the bridge.
struct BridgeOptions {
  /// Variables added to the inherited environment (any inherited VELMARIN_*
  /// variables are removed first). A value may be empty.
  std::vector<std::pair<std::string, std::string>> env;
  /// Command-line arguments after the program name.
  std::vector<std::string> args;
  /// When set, standard input is this file instead of a pipe.
  std::optional<std::string> stdinFile;
  /// When set, the program run instead of mcp-bridge (such as MCPB_TESTING_BRIDGE_PATH).
  std::optional<std::string> program;
  /// Start the bridge with standard input closed (as `<&-` does).
  bool stdinClosed = false;
  /// Start the bridge with standard output closed (as `>&-` does).
  bool stdoutClosed = false;
};

/// One of the bridge's output streams.
enum class Output { standardOutput, standardError };

/// The bridge binary running as a child process.
class BridgeProcess {
 public:
  explicit BridgeProcess(const BridgeOptions& options);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  /// The child's process id.
  pid_t pid() const { return pid_; }

  /// Writes bytes to the bridge's standard input; false when that fails or
  /// cannot finish within `timeout` (the bridge stopped reading).
  bool write(std::string_view bytes, Duration timeout = kWait);
  /// Writes `line` and a line feed.
  bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
  /// Ends the bridge's standard input.
  void closeStdin();

  /// The next standard output line not yet returned (without its line feed).
  std::optional<std::string> readLine(Duration timeout = kWait);
  /// Waits for a standard error line that contains `text`; returns the line.
  std::optional<std::string> waitForStderr(std::string_view text, Duration timeout = kWait);
  /// Every complete standard output line so far.
  std::vector<std::string> stdoutLines() const;
  /// Every complete standard error line so far.
  std::vector<std::string> stderrLines() const;
  /// Bytes after the last line feed on standard output (should stay empty).
  std::string stdoutTail() const;

  /// Stops reading `stream`, as a host that does not read would: once its pipe is full the
  /// bridge's writes to it block.
  void pauseReading(Output stream);
  /// Reads `stream` again.
  void resumeReading(Output stream);
  /// While standard output is not read: waits until at least `bytes` of it wait unread in
  /// the pipe; false when they do not within `timeout`.
  bool waitUnreadOutput(std::size_t bytes, Duration timeout = kWait);
  /// Waits for the child to end without reading its output (waitExit needs both pipes read
  /// to their end): how it ended, or nothing when it has not within `timeout`.
  std::optional<ExitStatus> waitEndUnread(Duration timeout = kWait);

  /// Sends `sig` to the child unless it has ended.
  void signal(int sig);
  /// Waits for the child to end and for both of its output pipes to close.
  std::optional<ExitStatus> waitExit(Duration timeout = kWait);
  /// True until waitExit has seen the child end.
  bool running() const { return !seen_.has_value(); }

 private:
  void watch();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int wakeRead_ = -1;  // wakes the watcher when a stream is paused or resumed
  int wakeWrite_ = -1;
  std::optional<ExitStatus> seen_;  // what waitExit returned

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::optional<ExitStatus> status_;  // set once the child is reaped, after both pipes closed
  std::string outBuf_;
  std::string errBuf_;
  std::vector<std::string> outLines_;
  std::vector<std::string> errLines_;
  std::size_t outRead_ = 0;
  bool paused_[2] = {false, false};  // by Output
  std::thread watcher_;
};

/// Success when the bridge ends by exit() with `code` within `timeout`; otherwise a failure
/// that says how it ended instead.
::testing::AssertionResult exitsWith(BridgeProcess& bridge, int code, Duration timeout = kWait);

/// `lines` in sorted order, to compare responses that may come in any order.
std::vector<std::string> sorted(std::vector<std::string> lines);

/// The result of every "initialize" request, byte for byte.
inline const std::string kInitializeResult =
    R"({"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},)"
    R"("tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"velmarin","version":"0.2.0"}})";

/// The two lines every bridge that got a configuration logs first.
std::vector<std::string> startLines(const std::string& socketPath);

/// `{"jsonrpc":"2.0","id":<id>,"result":<result>}`
std::string mcpResult(std::string_view id, std::string_view result);
/// `{"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":"<message>"}}`
/// (`message` is inserted as given, so pass it already escaped)
std::string mcpError(std::string_view id, int code, std::string_view message);
/// `{"jsonrpc":"2.0","id":<id>,"method":"<method>"}` plus `,"params":<params>` when given
std::string mcpRequest(std::string_view id, std::string_view method,
                       std::optional<std::string_view> params = std::nullopt);

/// The usual set-up: a temp dir, a token file, a listening fake app, and a way
/// to start the bridge pointed at both.
class BridgeFixture {
 public:
  BridgeFixture();
  ~BridgeFixture();  ///< on a failed test, prints what the app saw
  /// Starts a bridge with defaultOptions() and these arguments.
  std::unique_ptr<BridgeProcess> startBridge(std::vector<std::string> args = {});
  /// The environment that points a bridge at `app` and `tokenPath`.
  BridgeOptions defaultOptions() const;

  /// The token the token file holds at first.
  static constexpr std::string_view kToken = "secret-token";

  TempDir dir;            ///< holds the socket and the token file
  std::string tokenPath;  ///< the token file
  FakeApp app;            ///< listening from the start
};

/// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); nullopt where there is none (the
/// figures are Linux's).
std::optional<std::size_t> statusKiB(pid_t pid, const std::string& field);

/// False under a sanitizer, which keeps freed memory aside and shadows all of it, so that
/// the bridge's memory then says nothing about what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryTells = false;
#else
inline constexpr bool kMemoryTells = true;
#endif
#else
inline constexpr bool kMemoryTells = true;
#endif

/// Table rows print as their name in test output (bring it in with
/// `using integ::PrintTo;` next to the row types).
template <class Row>
  requires requires(const Row& r) { r.name; }
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

}  // namespace integ
