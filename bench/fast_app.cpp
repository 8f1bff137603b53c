// fast_app: the app side of the end-to-end benchmark. It listens on a Unix-domain socket
// and answers every request line as fast as memory allows, so that what the benchmark
// measures is the bridge (or socat) in front of it. One thread, one poll loop, plain POSIX.
//
// It relies on the shape of the bridge's request lines: the first `"id":"` of a line opens
// the request's id, and the method follows it. Nothing else of the line is parsed.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Serves a line-oriented JSON reply to each request on a Unix-domain socket, in one of three modes
// chosen at start: normal serving, holding connections unread, or reading without answering. In
// normal mode, serve polls every connection, readRequests splits its input into lines, and answer
// builds each reply from a fixed head, the request's id and a tail precomputed once in Replies.
// Replies are queued in a per-connection Outbox, or in a second held Outbox until enough
// accumulate, and are flushed by writev when poll reports room. With --write-whole, answer instead
// writes each reply at once through writeWhole and never uses the outboxes.
constexpr std::string_view kUsage = R"(Usage: fast_app --socket PATH [--hold N] [--text-bytes N] [--string-result]
                [--token-file PATH] [--hang] [--silent] [--write-whole]

Answers each request line on a Unix-domain socket at once:
  bridge.ping        -> {"jsonrpc":"2.0","id":"<id>","result":{}}
  any other method   -> {"jsonrpc":"2.0","id":"<id>","result":{"content":[{"type":"text","text":"xxx..."}]}}

  --socket PATH      where to listen (a file already there is replaced)
  --hold N           keep the replies to methods other than bridge.ping until N of them are
                     pending on a connection, then send them all (default 1: answer at once)
  --text-bytes N     length of the text in the content result (default 16)
  --string-result    the result to other methods is the text alone, as a JSON string:
                     "result":"xxx..."
  --token-file PATH  every request must carry "Bearer <the file's token>"; a request that
                     does not gets the error VELMARIN_UNAUTHORIZED
  --hang             accept connections and never read from them nor answer: an app that
                     hangs, so that the bridge's writes stop making progress
  --silent           read every request and never answer: an app that takes requests and
                     loses them, so that the bridge's requests wait out their time limits
  --write-whole      write each reply line whole, with writev, as soon as its request is
                     read, waiting for room as long as it takes: an app whose replies come
                     out one complete line at a time, not as whatever the socket takes
Prints "ready" on standard output once it listens. Runs until killed.
)";

// Read size per read call. readRequests grows the input buffer by this much before each read;
// readSilently uses it as its scratch buffer.
constexpr std::size_t kReadChunk = 256 * 1024;

struct Options {
  std::string socketPath;
  std::size_t hold = 1;
  std::size_t textBytes = 16;
  std::string tokenPath;
  bool stringResult = false;
  bool hang = false;
  bool silent = false;
  bool writeWhole = false;
};

[[noreturn]] void die(std::string_view message) {
  std::fprintf(stderr, "fast_app: %.*s\n", static_cast<int>(message.size()), message.data());
  std::exit(1);
}

[[noreturn]] void dieErrno(std::string_view what) {
  die(std::string(what) + ": " + std::strerror(errno));
}

// Accepts only a whole decimal string: "12" gives 12, while "12x" or "" exits with an error.
std::size_t parseCount(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') die(std::string("not a number: ") + text);
  return static_cast<std::size_t>(value);
}

// An unknown option, or a valued option given as the last argument with no value, prints the usage
// to stderr and exits with status 2.
Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--socket" && hasValue) {
      options.socketPath = argv[++i];
    } else if (arg == "--hold" && hasValue) {
      options.hold = parseCount(argv[++i]);
    } else if (arg == "--text-bytes" && hasValue) {
      options.textBytes = parseCount(argv[++i]);
    } else if (arg == "--token-file" && hasValue) {
      options.tokenPath = argv[++i];
    } else if (arg == "--string-result") {
      options.stringResult = true;
    } else if (arg == "--hang") {
      options.hang = true;
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--write-whole") {
      options.writeWhole = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    } else {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      std::exit(2);
    }
  }
  if (options.socketPath.empty()) die("--socket is required");
  // A hold of 0 would never trigger a release, so it behaves like 1, which answers at once.
  if (options.hold == 0) options.hold = 1;
  return options;
}

// Trims surrounding whitespace, so a file holding "  abc\n" gives first 2 and last 4, and the
// token is "abc".
std::string readToken(const std::string& path) {
  std::ifstream file(path);
  if (!file) die("cannot read the token file " + path);
  std::stringstream content;
  content << file.rdbuf();
  std::string token = content.str();
  const auto first = token.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) die("the token file is empty");
  const auto last = token.find_last_not_of(" \t\r\n");
  return token.substr(first, last - first + 1);
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) dieErrno("fcntl");
}

void setCloseOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

int listenOn(const std::string& path) {
  sockaddr_un address{};
  // The path and its terminating NUL must both fit in sun_path, hence >= rather than >.
  if (path.size() >= sizeof(address.sun_path)) die("socket path too long: " + path);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // Any existing file at the path was unlinked above, so bind does not fail on a socket left by an
  // earlier run.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) dieErrno("socket");
  setCloseOnExec(fd);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) dieErrno("bind " + path);
  if (::listen(fd, 128) < 0) dieErrno("listen");
  // Non-blocking, so acceptAll and the accept loops stop with an error once the backlog is empty
  // instead of blocking.
  setNonBlocking(fd);
  return fd;
}

/// The fixed parts of every reply, built once.
struct Replies {
  // A reply is head + id + tail. For example, with textBytes 3 and no --string-result, the result
  // tail is `","result":{"content":[{"type":"text","text":"xxx"}]}}` followed by a newline.
  explicit Replies(const Options& options, std::string token) {
    pingTail = R"(","result":{}})"
               "\n";
    resultTail = options.stringResult ? R"(","result":")" : R"(","result":{"content":[{"type":"text","text":")";
    resultTail.append(options.textBytes, 'x');
    resultTail += options.stringResult ? "\"}\n" : "\"}]}}\n";
    unauthorizedTail = R"(","error":{"code":"VELMARIN_UNAUTHORIZED","message":"wrong token"}})"
                       "\n";
    // Includes the closing quote, so a token that is only a prefix of the header's token does not
    // match.
    if (!token.empty()) expectedAuthorization = R"("authorization":"Bearer )" + token + "\"";
  }

  static constexpr std::string_view head = R"({"jsonrpc":"2.0","id":")";
  std::string pingTail;
  std::string resultTail;
  std::string unauthorizedTail;
  /// Empty when the token is not checked.
  std::string expectedAuthorization;
};

/// Replies waiting to be written. Short replies are copied into one buffer; a long result
/// is referenced where it lies, so answering costs no fresh memory (page faults are what
/// large replies would otherwise cost).
class Outbox {
 public:
  // Copies bytes into the last chunk unless that chunk is shared. A new owned chunk after a shared
  // one keeps the bytes in order and reuses the memory kept in spare_.
  void append(std::string_view bytes) {
    if (chunks_.empty() || chunks_.back().shared) {
      chunks_.push_back(Chunk{std::move(spare_), {}, false});
      spare_ = std::string();
      chunks_.back().bytes.clear();
    }
    chunks_.back().bytes += bytes;
  }

  /// `bytes` must outlive the outbox.
  void appendShared(std::string_view bytes) {
    // Tails of at least 4096 bytes are referenced instead of copied; shorter ones are cheaper to
    // copy into the current buffer. Replies lives for the whole run, so its tails outlive every
    // outbox.
    if (bytes.size() < kShareFrom) return append(bytes);
    chunks_.push_back(Chunk{{}, bytes, true});
  }

  /// Moves every chunk of `other` to the end of this one.
  void takeAll(Outbox& other) {
    // Used to move held replies into output in one step. The held outbox is never written, so its
    // offset is 0 and nothing of a partly written chunk is lost.
    for (Chunk& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
    other.chunks_.clear();
    other.offset_ = 0;
  }

  bool empty() const { return chunks_.empty(); }

  /// Writes what the socket takes now; false when the peer is gone.
  bool writeTo(int fd) {
    // Keeps writing until the outbox is empty or the socket is full. EAGAIN counts as alive, and
    // any other error, such as EPIPE with SIGPIPE ignored, reports the peer as gone.
    while (!chunks_.empty()) {
      iovec pieces[64];
      int count = 0;
      // At most 64 chunks go into one writev; the outer loop sends the rest. Only the first chunk
      // can be partly written, so only it skips offset_ bytes.
      for (auto it = chunks_.begin(); it != chunks_.end() && count < 64; ++it, ++count) {
        const std::string_view view = it->view();
        const std::size_t skip = count == 0 ? offset_ : 0;
        pieces[count] = iovec{const_cast<char*>(view.data() + skip), view.size() - skip};
      }
      const ssize_t n = ::writev(fd, pieces, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      consume(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  static constexpr std::size_t kShareFrom = 4096;

  struct Chunk {
    std::string bytes;
    std::string_view sharedBytes;
    bool shared = false;
    std::string_view view() const { return shared ? sharedBytes : std::string_view(bytes); }
  };

  // Drops fully written chunks and records a partial one. For example, with chunks of 10 and 5000
  // bytes and 12 bytes written, the first is popped and offset_ becomes 2.
  void consume(std::size_t written) {
    while (written > 0) {
      const std::size_t left = chunks_.front().view().size() - offset_;
      if (written < left) {
        offset_ += written;
        return;
      }
      written -= left;
      // An owned buffer's capacity is kept for the next append, so steady traffic reuses one
      // allocation.
      if (!chunks_.front().shared) spare_ = std::move(chunks_.front().bytes);  // keeps its memory
      chunks_.pop_front();
      offset_ = 0;
    }
  }

  std::deque<Chunk> chunks_;
  std::size_t offset_ = 0;
  std::string spare_;
};

/// Writes `pieces` whole to a non-blocking `fd`, waiting for room as long as it takes;
/// false when the peer is gone.
bool writeWhole(int fd, iovec* pieces, int count) {
  // Advances past what writev took. For example, with pieces of 20, 4 and 30 bytes and n = 26, the
  // first two are skipped with 2 bytes left over, and the third starts 2 bytes in with 28 left.
  while (count > 0) {
    const ssize_t n = ::writev(fd, pieces, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // Blocks in poll until the socket has room, which stalls every other connection meanwhile.
      pollfd watched{fd, POLLOUT, 0};
      if (::poll(&watched, 1, -1) < 0 && errno != EINTR) dieErrno("poll");
      continue;
    }
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= pieces->iov_len) {
      written -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + written;
      pieces->iov_len -= written;
    }
  }
  return true;
}

// input holds bytes not yet ending in a newline. output is what poll flushes, and held collects
// non-ping replies until hold of them exist. inputEnded stops reading, and peerGone is set only by
// the --write-whole path.
struct Connection {
  int fd = -1;
  std::string input;
  Outbox output;
  Outbox held;
  std::size_t heldCount = 0;
  bool inputEnded = false;
  bool peerGone = false;
};

// Appends all held replies after those already in output, so they go out in arrival order among
// themselves.
void releaseHeld(Connection& connection) {
  connection.output.takeAll(connection.held);
  connection.heldCount = 0;
}

/// Queues the reply to one request line, or (with --write-whole) writes it whole now.
void answer(Connection& connection, std::string_view line, const Replies& replies, const Options& options) {
  const std::size_t hold = options.hold;
  constexpr std::string_view idKey = R"("id":")";
  // Only the first `"id":"` is used. A line without one, or with an unterminated id, ends the
  // whole process.
  const auto idStart = line.find(idKey);
  if (idStart == std::string_view::npos) die("a request line without an id: " + std::string(line.substr(0, 200)));
  const auto idBegin = idStart + idKey.size();
  const auto idEnd = line.find('"', idBegin);
  if (idEnd == std::string_view::npos) die("an unterminated id: " + std::string(line.substr(0, 200)));
  const std::string_view id = line.substr(idBegin, idEnd - idBegin);
  const std::string_view afterId = line.substr(idEnd);
  // A ping is recognised only when the method key directly follows the id.
  const bool isPing = afterId.starts_with(R"(","method":"bridge.ping")");

  // The authorization string is searched for only after the id, anywhere in the rest of the line.
  const bool authorized =
      replies.expectedAuthorization.empty() || afterId.find(replies.expectedAuthorization) != std::string_view::npos;
  const std::string& tail = !authorized ? replies.unauthorizedTail : isPing ? replies.pingTail : replies.resultTail;
  if (options.writeWhole) {
    iovec pieces[3] = {{const_cast<char*>(Replies::head.data()), Replies::head.size()},
                       {const_cast<char*>(id.data()), id.size()},
                       {const_cast<char*>(tail.data()), tail.size()}};
    if (!connection.peerGone && !writeWhole(connection.fd, pieces, 3)) connection.peerGone = true;
    return;
  }
  // Pings are never held. With hold 3, the first two other replies wait in held, and the third
  // moves all three to output.
  const bool holding = !isPing && hold > 1;
  Outbox& out = holding ? connection.held : connection.output;
  out.append(Replies::head);
  out.append(id);
  out.appendShared(tail);
  if (holding && ++connection.heldCount >= hold) releaseHeld(connection);
}

/// Reads what is there; answers every complete line.
void readRequests(Connection& connection, const Replies& replies, const Options& options) {
  for (;;) {
    const std::size_t used = connection.input.size();
    // Reads straight into the string's tail, then shrinks it to the bytes actually read, so input
    // never keeps unread garbage.
    connection.input.resize(used + kReadChunk);
    const ssize_t n = ::read(connection.fd, connection.input.data() + used, kReadChunk);
    connection.input.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) {
      connection.inputEnded = true;
      releaseHeld(connection);
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) connection.inputEnded = true;
      break;
    }
    // A read shorter than the chunk ends the loop without a further read that would return EAGAIN.
    if (static_cast<std::size_t>(n) < kReadChunk) break;
  }
  std::size_t start = 0;
  const std::string_view input = connection.input;
  // Empty lines are skipped, and each complete line is answered in order.
  for (std::size_t newline; (newline = input.find('\n', start)) != std::string_view::npos; start = newline + 1) {
    if (newline > start) answer(connection, input.substr(start, newline - start), replies, options);
  }
  // Keeps only the unfinished last line for the next read.
  connection.input.erase(0, start);
}

// Accepts until accept fails, normally because the non-blocking listener's backlog is empty.
void acceptAll(int listener, std::vector<Connection>& connections) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    setCloseOnExec(fd);
    setNonBlocking(fd);
    Connection connection;
    connection.fd = fd;
    connections.push_back(std::move(connection));
  }
}

/// Holds every connection open and never reads from it: the socket's buffers fill and stay
/// full, as with an app whose loop has stopped.
[[noreturn]] void hang(int listener) {
  // Accepted descriptors are kept open in this vector and never polled, so peers see their writes
  // stall rather than the connection closing.
  std::vector<int> held;
  for (;;) {
    pollfd watched{listener, POLLIN, 0};
    if (::poll(&watched, 1, -1) < 0 && errno != EINTR) dieErrno("poll");
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) held.push_back(fd);
  }
}

/// Reads every connection to its end and answers nothing.
[[noreturn]] void readSilently(int listener) {
  // Index 0 is the listener; it is skipped when reading, and new connections are accepted after
  // each poll.
  std::vector<pollfd> watched = {pollfd{listener, POLLIN, 0}};
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) dieErrno("poll");
    for (pollfd& p : watched) {
      if (p.revents == 0 || p.fd == listener) continue;
      if (::read(p.fd, buffer.data(), buffer.size()) <= 0) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(watched, [](const pollfd& p) { return p.fd < 0; });
    for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) watched.push_back(pollfd{fd, POLLIN, 0});
  }
}

[[noreturn]] void serve(int listener, const Replies& replies, const Options& options) {
  std::vector<Connection> connections;
  std::vector<pollfd> watched;
  for (;;) {
    // The poll set is rebuilt on every pass, so watched[i + 1] matches connections[i]. POLLOUT is
    // asked for only while output has bytes.
    watched.assign(1, pollfd{listener, POLLIN, 0});
    for (const Connection& connection : connections) {
      short events = connection.inputEnded ? 0 : POLLIN;
      if (!connection.output.empty()) events |= POLLOUT;
      watched.push_back(pollfd{connection.fd, events, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      dieErrno("poll");
    }
    // After reading, output is flushed even without POLLOUT. A connection closes once its input
    // has ended and its output is empty, or when the peer is gone.
    for (std::size_t i = 0; i < connections.size(); ++i) {
      Connection& connection = connections[i];
      const short ready = watched[i + 1].revents;
      if (!connection.inputEnded && (ready & (POLLIN | POLLHUP | POLLERR))) readRequests(connection, replies, options);
      const bool alive = !connection.peerGone && connection.output.writeTo(connection.fd);
      const bool finished = connection.inputEnded && connection.output.empty();
      if (!alive || finished) {
        ::close(connection.fd);
        connection.fd = -1;
      }
    }
    std::erase_if(connections, [](const Connection& connection) { return connection.fd < 0; });
    // Accepting comes after the per-connection loop and the erase, so new connections never shift
    // the index pairing with watched during that loop.
    if (watched[0].revents & POLLIN) acceptAll(listener, connections);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  // Ignored so that writing to a closed peer returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  const Replies replies(options, options.tokenPath.empty() ? "" : readToken(options.tokenPath));
  const int listener = listenOn(options.socketPath);
  // Printed only after listen succeeds, so a reader of "ready" can connect at once.
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  // --hang takes precedence over --silent, and both take precedence over normal serving; each mode
  // function never returns.
  if (options.hang) hang(listener);
  if (options.silent) readSilently(listener);
  serve(listener, replies, options);
}
