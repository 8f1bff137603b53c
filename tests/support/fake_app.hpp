// A fake Velmarin app for tests. It listens on a real Unix socket and serves it from a
// thread of its own, so the bridge may dial it from a child process or from the test's
// own process; the test scripts every byte the app writes back, how it reads (eagerly,
// one request at a time, or not at all) and how long it works on each request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

/// The length of a wait.
using Duration = std::chrono::milliseconds;
/// Default wait for anything that should happen "right away".
inline constexpr Duration kWait{5000};

/// One request line as the bridge writes it to the app, split into its fields.
/// `parse` succeeds only for the exact shape
/// {"jsonrpc":"2.0","id":"…","method":"…","params":{"traceId":"…","authorization":"…","payload":…}}
struct AppRequest {
  std::string id;             ///< as written on the wire (JSON escapes kept), like the fields below
  std::string method;         ///< the app method
  std::string traceId;        ///< the trace identifier
  std::string authorization;  ///< "Bearer …"
  std::string payload;        ///< raw JSON text
  /// The fields of `line`, or nothing when it does not have the exact shape.
  static std::optional<AppRequest> parse(std::string_view line);
};

/// True for a canonical lower-case version-4 UUID text.
bool isUuidV4(std::string_view text);

/// A reply line (with its line feed) carrying `result` as raw JSON text.
std::string resultReply(std::string_view id, std::string_view result);
/// A reply line (with its line feed) carrying an app error object.
std::string errorReply(std::string_view id, std::string_view code, std::string_view message);
/// `text` with every "$ID" replaced by `id` (reply templates).
std::string withId(std::string text, std::string_view id);
/// The token `request` carried: its authorization without "Bearer " (as written on the wire).
std::string tokenOf(const AppRequest& request);
/// What an app that quotes the token writes back to `request`: a line that is no reply and
/// starts with the token, a reply to nobody whose id is the token, and an error reply to
/// the request whose code and message are `code` and `message` with every "$TOKEN" replaced
/// by the token, "$JSON_TOKEN" by the token as a JSON encoder escapes it (jsonEscaped, `/`
/// and non-ASCII characters escaped), "$PERCENT_TOKEN" by it percent-encoded and
/// "$PIECE_OF_TOKEN" by 12 bytes from its middle.
std::string tokenQuotingReplies(const AppRequest& request, std::string_view code, std::string_view message);

/// How the app reads its connections.
enum class ReadMode {
  /// Everything as it comes, working on any number of requests at once.
  eager,
  /// Nothing: it accepts, then never reads again (a hung app). It still sees a close.
  never,
  /// One line, then nothing more on that connection until the request of that line has
  /// been worked on and answered (a busy app that serves one request at a time).
  oneAtATime,
};

/// The work time of a request held until the test calls FakeApp::release.
inline constexpr Duration kUntilReleased = Duration::max();

/// A line received from the bridge, and the connection it came on.
struct ReceivedLine {
  int conn = 0;                       ///< connections are numbered from 1 in the order accepted
  std::string line;                   ///< without its line feed
  std::optional<AppRequest> request;  ///< set when the line has the request shape
};

/// The fake app. Every wait returns as soon as its condition holds; with a zero timeout
/// it only looks, which is how a test whose own thread runs the bridge's loop polls it.
class FakeApp {
 public:
  /// Decides the reply to a request: the raw bytes to write back, or nothing. It runs on
  /// the app's thread and may read the app's records, but not send.
  using Responder = std::function<std::optional<std::string>(const AppRequest&)>;
  /// How long the app works on a request before it answers it: a time, or kUntilReleased.
  /// It runs on the app's thread with the app's lock held, so it may not call the app.
  using WorkTime = std::function<Duration(const AppRequest&)>;

  /// Listens on `socketPath` (replacing any file there) before it returns.
  explicit FakeApp(std::string socketPath);
  ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  /// The path it listens on.
  const std::string& socketPath() const { return path_; }

  /// Answers every request line from now on as `responder` says.
  void setAutoReply(Responder responder);
  /// Answers every request with a plausible result chosen by its method.
  void autoReplyByMethod();
  /// Back to scripted replies only.
  void clearAutoReply();
  /// Reads every connection this way from now on (eager at first).
  void setReadMode(ReadMode mode);
  /// Works this long on every request read from now on before answering it (no time at
  /// first); requests read earlier keep theirs.
  void setWorkTime(WorkTime workTime);
  /// Ends the work on the oldest request held until released: it is answered now. False
  /// when none is held.
  bool release();
  /// Asks for a receive buffer of this many bytes on every connection accepted from now
  /// on, so that a bridge's writes fill the socket sooner (where the system heeds it).
  void setReceiveBuffer(int bytes);
  /// Writes raw bytes on the connection that carried request `id`, or on the newest open
  /// one when no request had that id (say ""); false when that connection is closed.
  bool send(std::string_view id, std::string_view bytes);

  /// Waits for the line with this index (0-based, over all connections).
  std::optional<ReceivedLine> waitForLine(std::size_t index, Duration timeout = kWait);
  /// Waits for the index-th line and requires it to have the request shape.
  std::optional<AppRequest> waitForRequest(std::size_t index, Duration timeout = kWait);
  /// Every line received so far.
  std::vector<ReceivedLine> lines() const;
  /// How many lines were received so far.
  std::size_t lineCount() const;

  /// Waits until `count` connections have been accepted in all.
  bool waitConnections(int count, Duration timeout = kWait);
  /// How many connections were accepted so far.
  int acceptedCount() const;
  /// Waits until the bridge has closed its end of connection `conn`.
  bool waitConnectionClosed(int conn, Duration timeout = kWait);
  /// Ends the app's writing side of the newest open connection: the bridge reads the end
  /// of the stream, and waitConnectionClosed still sees it close its own end.
  void closeNewest();
  /// Shuts the reading side of the newest open connection: the bridge's next write on it
  /// fails (broken pipe) while its reads still work. Needs canShutReading().
  void shutReadNewest();
  /// Whether this system supports shutReadNewest: a write to a peer whose reading side
  /// is shut fails, and the peer's close is still seen.
  static bool canShutReading();

  /// Closes the listening socket and removes the socket file, so that dials fail.
  void stopListening();
  /// Listens again on the same path (and accepts again).
  void restartListening();
  /// Stops accepting, and fills the listening socket's queue with connections of its own,
  /// as an app that runs but has stopped accepting ends up: a dial then fails at once.
  /// False when this system lets such a dial wait instead (the queue is then left as it is).
  bool fillConnectionQueue();

  /// Whether this system tells how much of what the app wrote its peer has not read yet
  /// (Linux does).
  static bool canTellUnread();
  /// Waits until the bridge leaves at least `bytes` that the app wrote on its newest open
  /// connection unread; false when it does not within `timeout`. Needs canTellUnread().
  bool waitUnreadAtLeast(std::size_t bytes, Duration timeout = kWait);
  /// Waits until the bridge has read everything the app wrote on its newest open
  /// connection; false when it has not within `timeout`. Needs canTellUnread().
  bool waitAllRead(Duration timeout = kWait);

  /// What the app saw, for failure messages: connections and request lines.
  std::string describe() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Conn {
    int fd = -1;
    std::string buffer;     // bytes after the last line feed
    bool readShut = false;  // only a hang-up is still watched for
    bool busy = false;      // one at a time: a request of it is being worked on
    bool closed = false;    // the bridge closed its end
  };
  using Answer = std::pair<int, AppRequest>;  // a descriptor and the request to answer on it
  // A request being worked on, answered once it is due.
  struct Work {
    std::size_t conn;
    AppRequest request;
    TimePoint due;  // max(): until released
  };

  void listenNow();
  void changedLocked();
  void run();
  int pollTimeoutLocked(TimePoint now) const;
  void acceptLocked();
  void readLocked(std::size_t index, short revents, TimePoint now);
  ssize_t readSomeLocked(Conn& conn, char* buf, std::size_t size);
  void takeDueLocked(TimePoint now, std::vector<Answer>& toAnswer);
  Conn* newestOpenLocked();
  bool waitUnread(const std::function<bool(std::size_t unread)>& enough, Duration timeout);

  const std::string path_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  // Descriptors of connections stay open until the destructor, so a writer may use one
  // without holding mu_.
  std::mutex writeMu_;  // one writer at a time; taken before mu_ when both are needed
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int listenFd_ = -1;
  std::vector<int> retired_;  // listening sockets the app's thread still has to close
  bool accepting_ = true;
  std::vector<int> queued_;  // the app's own connections that fill its queue
  std::uint64_t generation_ = 0;  // counts changes to what the app's thread polls
  bool stopping_ = false;
  std::vector<Conn> conns_;  // connection n is conns_[n - 1]
  std::vector<ReceivedLine> received_;
  std::map<std::string, int> connOfId_;  // request id -> connection number
  Responder responder_;
  ReadMode readMode_ = ReadMode::eager;
  WorkTime workTime_;
  std::vector<Work> work_;  // in the order read
  int receiveBuffer_ = 0;   // 0: the system's default

  std::thread thread_;
};

}  // namespace testsupport
