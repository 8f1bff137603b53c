// Test harness for running the real mcp-bridge binary against a fake app.
//
// FakeApp plays the Velmarin app: it listens on a Unix socket, records every
// line the bridge writes (with the number of the connection it came on) and
// lets a test answer with any bytes it likes. BridgeProcess runs the bridge
// as a child process with pipes on its three standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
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

namespace integ {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

/// Default wait for anything that should happen "right away".
inline constexpr Duration kWait = 5000ms;

/// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Writes `content` to `path`, replacing the file.
void writeFile(const std::string& path, std::string_view content);

/// One request line as the bridge writes it to the app, split into its fields.
/// `parse` succeeds only for the exact shape
/// {"jsonrpc":"2.0","id":"…","method":"…","params":{"traceId":"…","authorization":"…","payload":…}}
struct AppRequest {
  std::string id;
  std::string method;
  std::string traceId;
  std::string authorization;  ///< as written on the wire (JSON escapes kept)
  std::string payload;        ///< raw JSON text
  static std::optional<AppRequest> parse(std::string_view line);
};

/// True for a canonical lower-case version-4 UUID text.
bool isUuidV4(std::string_view text);

/// A reply line (with its line feed) carrying `result` as raw JSON text.
std::string resultReply(std::string_view id, std::string_view result);
/// A reply line (with its line feed) carrying an app error object.
std::string errorReply(std::string_view id, std::string_view code, std::string_view message);

/// A line received from the bridge, and the connection (1-based) it came on.
struct ReceivedLine {
  int conn = 0;
  std::string line;
  std::optional<AppRequest> request;  ///< set when the line has the request shape
};

/// The fake Velmarin app.
class FakeApp {
 public:
  /// Decides the reply to a request: the raw bytes to write back, or nothing.
  using Responder = std::function<std::optional<std::string>(const AppRequest&)>;

  explicit FakeApp(std::string socketPath);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  const std::string& socketPath() const { return path_; }

  /// Answers every request line from now on as `responder` says.
  void setAutoReply(Responder responder);
  /// Answers every request with a plausible result chosen by its method.
  void autoReplyByMethod();
  /// Back to scripted replies only.
  void clearAutoReply();

  /// Waits for the line with this index (0-based, over all connections).
  std::optional<ReceivedLine> waitForLine(std::size_t index, Duration timeout = kWait);
  /// Waits for the index-th line and requires it to have the request shape.
  std::optional<AppRequest> waitForRequest(std::size_t index, Duration timeout = kWait);
  std::vector<ReceivedLine> lines() const;
  std::size_t lineCount() const;

  /// Writes raw bytes on the connection that carried request `id` (or on the
  /// newest open connection when no request had that id).
  bool send(std::string_view id, std::string_view bytes);
  /// Writes raw bytes on the newest open connection.
  bool sendOnNewest(std::string_view bytes);

  /// Ends the app's side of the newest open connection: the bridge reads the
  /// end of the stream. The connection counts as closed once the bridge has
  /// closed its side too (see waitConnectionClosed).
  void closeNewest();
  /// Shuts the reading side of the newest open connection: the bridge's next
  /// write on it fails (broken pipe) while its reads still work.
  void shutReadNewest();
  /// Waits until the bridge has closed connection `conn` (1-based).
  bool waitConnectionClosed(int conn, Duration timeout = kWait);
  /// Waits until `count` connections have been accepted in all.
  bool waitConnections(int count, Duration timeout = kWait);
  int acceptedCount() const;

  /// What the app saw, for failure messages: connections and request lines.
  std::string describe() const;

  /// Closes the listening socket and removes the socket file, so that dials fail.
  void stopListening();
  /// Listens again on the same path.
  void restartListening();

 private:
  struct Conn {
    int fd = -1;
    int number = 0;
    std::string buffer;
    bool open = true;
    bool readShut = false;  // only a hang-up is still watched for
  };

  void listenNow();
  void ioLoop();
  void wake();
  void handleReadable(Conn& conn, short revents);
  int fdForLocked(std::string_view id) const;
  bool writeAll(int fd, std::string_view bytes);

  std::string path_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int listenFd_ = -1;
  std::vector<int> retiredListenFds_;  // closed by the I/O thread
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<ReceivedLine> received_;
  std::map<std::string, int> connOfId_;  // request id -> connection number
  std::vector<int> closedConns_;
  int accepted_ = 0;
  Responder responder_;
  std::mutex writeMu_;  // one writer at a time; taken before mu_ when both are needed

  std::thread thread_;
};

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
  std::vector<std::string> args;
  /// When set, standard input is this file instead of a pipe.
  std::optional<std::string> stdinFile;
};

/// The bridge binary running as a child process.
class BridgeProcess {
 public:
  explicit BridgeProcess(const BridgeOptions& options);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }

  /// Writes bytes to the bridge's standard input; false when that fails or
  /// cannot finish within `timeout` (the bridge stopped reading).
  bool write(std::string_view bytes, Duration timeout = kWait);
  /// Writes `line` and a line feed.
  bool writeLine(std::string_view line) { return write(std::string(line) + "\n"); }
  void closeStdin();

  /// The next standard output line not yet returned (without its line feed).
  std::optional<std::string> readLine(Duration timeout = kWait);
  /// Waits for a standard error line that contains `text`; returns the line.
  std::optional<std::string> waitForStderr(std::string_view text, Duration timeout = kWait);
  std::vector<std::string> stdoutLines() const;
  std::vector<std::string> stderrLines() const;
  /// Bytes after the last line feed on standard output (should stay empty).
  std::string stdoutTail() const;

  void signal(int sig);
  /// Waits for the child to end and for both of its output pipes to close.
  std::optional<ExitStatus> waitExit(Duration timeout = kWait);
  /// True while the child has not been reaped.
  bool running() const { return !status_.has_value(); }

 private:
  void readerLoop();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::optional<ExitStatus> status_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string outBuf_;
  std::string errBuf_;
  std::vector<std::string> outLines_;
  std::vector<std::string> errLines_;
  std::size_t outRead_ = 0;
  bool outputsClosed_ = false;
  std::thread reader_;
};

/// Success when the bridge ends by exit() with `code` within `timeout`; otherwise a failure
/// that says how it ended instead.
::testing::AssertionResult exitsWith(BridgeProcess& bridge, int code, Duration timeout = kWait);

/// `lines` in sorted order, to compare responses that may come in any order.
std::vector<std::string> sorted(std::vector<std::string> lines);
/// `text` with every "$ID" replaced by `id` (reply templates).
std::string withId(std::string text, std::string_view id);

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
  std::unique_ptr<BridgeProcess> startBridge(std::vector<std::string> args = {});
  BridgeOptions defaultOptions() const;

  static constexpr std::string_view kToken = "secret-token";

  TempDir dir;
  std::string tokenPath;
  FakeApp app;
};

/// Table rows print as their name in test output (bring it in with
/// `using integ::PrintTo;` next to the row types).
template <class Row>
  requires requires(const Row& r) { r.name; }
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

}  // namespace integ
