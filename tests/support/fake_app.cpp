#include "fake_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "token_forms.hpp"

namespace testsupport {

namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A peer that went away must come back as EPIPE, not end the test process.
void noSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// Not atomic with the descriptor's creation, so a bridge forked at that moment may keep a
// copy; harmless, because the app ends connections with shutdown(), never with close().
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a JSON string at the front of `s` (which must start with '"') and
// returns its text between the quotes, escapes left as written.
std::optional<std::string> takeRawString(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      std::string text(s.substr(1, i - 1));
      s.remove_prefix(i + 1);
      return text;
    }
  }
  return std::nullopt;
}

bool takePrefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes `prefix` and the JSON string after it into `field`.
bool takeField(std::string_view& s, std::string_view prefix, std::string& field) {
  if (!takePrefix(s, prefix)) return false;
  auto text = takeRawString(s);
  if (text) field = std::move(*text);
  return text.has_value();
}

}  // namespace

std::optional<AppRequest> AppRequest::parse(std::string_view line) {
  AppRequest r;
  std::string_view s = line;
  if (!takeField(s, R"({"jsonrpc":"2.0","id":)", r.id) || !takeField(s, R"(,"method":)", r.method) ||
      !takeField(s, R"(,"params":{"traceId":)", r.traceId) ||
      !takeField(s, R"(,"authorization":)", r.authorization) || !takePrefix(s, R"(,"payload":)") ||
      s.size() < 3 || s.substr(s.size() - 2) != "}}") {
    return std::nullopt;
  }
  r.payload = std::string(s.substr(0, s.size() - 2));
  return r;
}

bool isUuidV4(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return t[14] == '4' && (t[19] == '8' || t[19] == '9' || t[19] == 'a' || t[19] == 'b');
}

std::string resultReply(std::string_view id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","result":)" + std::string(result) + "}\n";
}

std::string errorReply(std::string_view id, std::string_view code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","error":{"code":")" + std::string(code) +
         R"(","message":")" + std::string(message) + "\"}}\n";
}

std::string withId(std::string text, std::string_view id) {
  for (std::size_t at; (at = text.find("$ID")) != std::string::npos;) text.replace(at, 3, id);
  return text;
}

std::string tokenOf(const AppRequest& request) {
  constexpr std::string_view kScheme = "Bearer ";
  return request.authorization.substr(std::min(kScheme.size(), request.authorization.size()));
}

std::string tokenQuotingReplies(const AppRequest& request, std::string_view code, std::string_view message) {
  const std::string token = tokenOf(request);
  const std::pair<std::string_view, std::string> forms[] = {
      {"$TOKEN", token},
      {"$JSON_TOKEN", jsonEscaped(token, UnicodeEscapes::beyondAscii)},
      {"$PERCENT_TOKEN", percentEncoded(token)},
      {"$PIECE_OF_TOKEN", token.substr(token.size() < 14 ? 0 : 2, 12)},
  };
  const auto quoted = [&forms](std::string text) {
    for (const auto& [placeholder, form] : forms) {
      for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += form.size()) {
        text.replace(at, placeholder.size(), form);
      }
    }
    return text;
  };
  return token + " is no reply\n" + resultReply(token, "{}") +
         errorReply(request.id, quoted(std::string(code)), quoted(std::string(message)));
}

// ---------------------------------------------------------------------------
// Threads: the app's own thread is the only one that polls, accepts, reads and closes a
// listening socket. Other threads change what it polls under mu_ and bump generation_;
// the app's thread then discards what its poll() saw and looks again, so it never acts on
// a descriptor that was shut or closed while it waited.

FakeApp::FakeApp(std::string socketPath) : path_(std::move(socketPath)) {
  int p[2];
  if (::pipe(p) != 0) fail("pipe");
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  for (int fd : p) {
    closeOnExec(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  listenNow();
  thread_ = std::thread([this] { run(); });
}

FakeApp::~FakeApp() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    changedLocked();
  }
  thread_.join();
  for (const Conn& c : conns_) ::close(c.fd);
  for (int fd : retired_) ::close(fd);
  for (int fd : queued_) ::close(fd);
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void FakeApp::changedLocked() {
  ++generation_;
  char c = 1;
  [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);  // a full pipe is awake already
}

void FakeApp::listenNow() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  closeOnExec(fd);
  ::unlink(path_.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    fail("listen on " + path_);
  }
  std::lock_guard lock(mu_);
  if (listenFd_ >= 0) retired_.push_back(listenFd_);
  listenFd_ = fd;
  accepting_ = true;
  changedLocked();
}

void FakeApp::restartListening() { listenNow(); }

void FakeApp::stopListening() {
  {
    std::lock_guard lock(mu_);
    if (listenFd_ < 0) return;
    retired_.push_back(listenFd_);
    listenFd_ = -1;
    changedLocked();
  }
  // Without the file, new dials fail at once.
  ::unlink(path_.c_str());
}

bool FakeApp::fillConnectionQueue() {
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    changedLocked();
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // The queue holds a few connections at most (16 asked for); the bound only ends the loop
  // on a system that queues without limit.
  for (int i = 0; i < 1024; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    closeOnExec(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
      std::lock_guard lock(mu_);
      queued_.push_back(fd);
      continue;
    }
    const int error = errno;
    ::close(fd);
    // Linux says EAGAIN (or ENOBUFS) for a full queue; XNU refuses the dial (ECONNREFUSED),
    // which here, with the socket listening, can only mean the queue is full.
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ECONNREFUSED;
  }
  return false;
}

void FakeApp::run() {
  std::vector<pollfd> fds;
  std::vector<std::size_t> polled;  // the connection behind each of fds[2...]
  for (;;) {
    std::uint64_t generation = 0;
    int timeoutMs = -1;
    fds.clear();
    polled.clear();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (int fd : retired_) ::close(fd);
      retired_.clear();
      generation = generation_;
      timeoutMs = pollTimeoutLocked(std::chrono::steady_clock::now());
      fds.push_back({wakeRead_, POLLIN, 0});
      fds.push_back({accepting_ ? listenFd_ : -1, POLLIN, 0});  // poll() skips a negative descriptor
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        const Conn& c = conns_[i];
        if (c.closed) continue;
        // A connection that is not read is still watched for a hang-up (asked or not), so
        // that a close is seen.
        const bool reads = !c.readShut && !c.busy && readMode_ != ReadMode::never;
        fds.push_back({c.fd, static_cast<short>(reads ? POLLIN : 0), 0});
        polled.push_back(i);
      }
    }
    int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs);
    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    std::vector<Answer> toAnswer;
    Responder responder;
    {
      std::lock_guard lock(mu_);
      const TimePoint now = std::chrono::steady_clock::now();
      // What poll() saw is stale once something changed meanwhile; work that came due is not.
      if (ready > 0 && generation == generation_) {
        if (fds[1].revents != 0) acceptLocked();
        for (std::size_t k = 0; k < polled.size(); ++k) {
          if (fds[k + 2].revents != 0) readLocked(polled[k], fds[k + 2].revents, now);
        }
      }
      takeDueLocked(now, toAnswer);
      responder = responder_;
      cv_.notify_all();
    }
    if (toAnswer.empty() || !responder) continue;
    // Replies go out after their lines are recorded, and without mu_, so that a responder
    // may look at the app's records and a slow reader does not hold up the waiting tests.
    std::lock_guard wlock(writeMu_);
    for (const auto& [fd, request] : toAnswer) {
      if (auto reply = responder(request)) writeAll(fd, *reply);
    }
  }
}

int FakeApp::pollTimeoutLocked(TimePoint now) const {
  TimePoint next = TimePoint::max();
  for (const Work& w : work_) next = std::min(next, w.due);
  if (next == TimePoint::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the work is due when poll() returns.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void FakeApp::acceptLocked() {
  int fd = ::accept(listenFd_, nullptr, nullptr);
  if (fd < 0) return;
  closeOnExec(fd);
  noSigpipe(fd);
  // A reply to a bridge that stopped reading must not hang the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (receiveBuffer_ > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
  conns_.emplace_back().fd = fd;
}

ssize_t FakeApp::readSomeLocked(Conn& conn, char* buf, std::size_t size) {
  if (readMode_ != ReadMode::oneAtATime) return ::read(conn.fd, buf, size);
  // Up to the end of the first line and no further: the next line stays in the socket,
  // so the bridge's writes stall while the app works.
  ssize_t peeked = ::recv(conn.fd, buf, size, MSG_PEEK);
  if (peeked <= 0) return peeked;
  const char* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(peeked)));
  const std::size_t wanted = lf ? static_cast<std::size_t>(lf - buf) + 1 : static_cast<std::size_t>(peeked);
  return ::read(conn.fd, buf, wanted);
}

void FakeApp::readLocked(std::size_t index, short revents, TimePoint now) {
  Conn& conn = conns_[index];
  if (conn.readShut || conn.busy || readMode_ == ReadMode::never) {
    conn.closed = (revents & (POLLHUP | POLLERR)) != 0;
    return;
  }
  char buf[1 << 16];
  ssize_t n = readSomeLocked(conn, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    conn.closed = true;
    return;
  }
  std::size_t from = conn.buffer.size();  // no line feed before this
  std::size_t start = 0;
  conn.buffer.append(buf, static_cast<std::size_t>(n));
  for (std::size_t nl; (nl = conn.buffer.find('\n', from)) != std::string::npos; start = from = nl + 1) {
    ReceivedLine r{static_cast<int>(index + 1), conn.buffer.substr(start, nl - start), std::nullopt};
    r.request = AppRequest::parse(r.line);
    if (r.request) {
      connOfId_[r.request->id] = r.conn;
      const Duration workTime = workTime_ ? workTime_(*r.request) : Duration::zero();
      const TimePoint due = workTime == kUntilReleased ? TimePoint::max() : now + workTime;
      work_.push_back(Work{index, *r.request, due});
      if (readMode_ == ReadMode::oneAtATime) conn.busy = true;
    }
    received_.push_back(std::move(r));
  }
  conn.buffer.erase(0, start);
}

void FakeApp::takeDueLocked(TimePoint now, std::vector<Answer>& toAnswer) {
  // A connection's answers go out in the order its requests came, each once it is due.
  auto due = std::stable_partition(work_.begin(), work_.end(), [now](const Work& w) { return w.due > now; });
  for (auto w = due; w != work_.end(); ++w) {
    Conn& conn = conns_[w->conn];
    conn.busy = false;
    toAnswer.emplace_back(conn.fd, std::move(w->request));
  }
  work_.erase(due, work_.end());
}

FakeApp::Conn* FakeApp::newestOpenLocked() {
  for (auto c = conns_.rbegin(); c != conns_.rend(); ++c) {
    if (!c->closed) return &*c;
  }
  return nullptr;
}

void FakeApp::setAutoReply(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeApp::clearAutoReply() { setAutoReply(nullptr); }

void FakeApp::setReadMode(ReadMode mode) {
  std::lock_guard lock(mu_);
  readMode_ = mode;
  changedLocked();
}

void FakeApp::setWorkTime(WorkTime workTime) {
  std::lock_guard lock(mu_);
  workTime_ = std::move(workTime);
}

bool FakeApp::release() {
  std::lock_guard lock(mu_);
  auto held = std::find_if(work_.begin(), work_.end(), [](const Work& w) { return w.due == TimePoint::max(); });
  if (held == work_.end()) return false;
  held->due = std::chrono::steady_clock::now();
  changedLocked();
  return true;
}

void FakeApp::setReceiveBuffer(int bytes) {
  std::lock_guard lock(mu_);
  receiveBuffer_ = bytes;
}

void FakeApp::autoReplyByMethod() {
  setAutoReply([](const AppRequest& r) -> std::optional<std::string> {
    if (r.method == "bridge.ping") return resultReply(r.id, "{}");
    if (r.method == "tools/list") return resultReply(r.id, R"({"tools":[]})");
    if (r.method == "tools/call") return resultReply(r.id, R"({"content":[]})");
    if (r.method == "bridge.resource.list") return resultReply(r.id, R"({"resources":[]})");
    if (r.method == "bridge.resource.read") return resultReply(r.id, R"({"content":""})");
    return errorReply(r.id, "VELMARIN_NOT_FOUND", "unknown method");
  });
}

bool FakeApp::send(std::string_view id, std::string_view bytes) {
  std::lock_guard wlock(writeMu_);
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (auto it = connOfId_.find(std::string(id)); it != connOfId_.end()) {
      const Conn& c = conns_[static_cast<std::size_t>(it->second - 1)];
      if (!c.closed) fd = c.fd;
    } else if (const Conn* c = newestOpenLocked()) {
      fd = c->fd;
    }
  }
  return fd >= 0 && writeAll(fd, bytes);
}

void FakeApp::closeNewest() {
  std::lock_guard wlock(writeMu_);  // not in the middle of a reply
  std::lock_guard lock(mu_);
  if (Conn* c = newestOpenLocked()) ::shutdown(c->fd, SHUT_WR);
}

void FakeApp::shutReadNewest() {
  std::lock_guard lock(mu_);
  if (Conn* c = newestOpenLocked()) {
    c->readShut = true;
    ::shutdown(c->fd, SHUT_RD);
    changedLocked();
  }
}

bool FakeApp::canShutReading() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  noSigpipe(sv[1]);
  ::shutdown(sv[0], SHUT_RD);
  char c = '\n';
  bool writeFails = ::send(sv[1], &c, 1, kSendFlags) < 0;
  ::close(sv[1]);
  pollfd p{sv[0], 0, 0};
  bool hangUpSeen = ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  ::close(sv[0]);
  return writeFails && hangUpSeen;
}

bool FakeApp::waitConnections(int count, Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return conns_.size() >= static_cast<std::size_t>(count); });
}

int FakeApp::acceptedCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

bool FakeApp::waitConnectionClosed(int conn, Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return conn >= 1 && conns_.size() >= static_cast<std::size_t>(conn) && conns_[conn - 1].closed;
  });
}

std::optional<ReceivedLine> FakeApp::waitForLine(std::size_t index, Duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return received_.size() > index; })) return std::nullopt;
  return received_[index];
}

std::optional<AppRequest> FakeApp::waitForRequest(std::size_t index, Duration timeout) {
  auto line = waitForLine(index, timeout);
  if (!line) return std::nullopt;
  return line->request;
}

std::vector<ReceivedLine> FakeApp::lines() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t FakeApp::lineCount() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

bool FakeApp::canTellUnread() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

bool FakeApp::waitUnread(const std::function<bool(std::size_t unread)>& enough, Duration timeout) {
#if defined(__linux__)
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unread = 0;
    {
      std::lock_guard lock(mu_);
      // Bytes this end has sent that the peer has not read yet.
      if (const Conn* c = newestOpenLocked(); c == nullptr || ::ioctl(c->fd, SIOCOUTQ, &unread) != 0) return false;
    }
    if (enough(static_cast<std::size_t>(unread))) return true;
    // Nothing announces that the bridge stopped (or went on) reading, so the queue is
    // looked at again.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#else
  (void)enough;
  (void)timeout;
  return false;
#endif
}

bool FakeApp::waitUnreadAtLeast(std::size_t bytes, Duration timeout) {
  return waitUnread([bytes](std::size_t unread) { return unread >= bytes; }, timeout);
}

bool FakeApp::waitAllRead(Duration timeout) {
  return waitUnread([](std::size_t unread) { return unread == 0; }, timeout);
}

std::string FakeApp::describe() const {
  std::lock_guard lock(mu_);
  std::string out = "app accepted " + std::to_string(conns_.size()) + " connection(s); closed by the bridge:";
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    if (conns_[i].closed) out += " " + std::to_string(i + 1);
  }
  out += "\n";
  for (const auto& r : received_) {
    out += "    conn " + std::to_string(r.conn) + ": ";
    out += r.line.size() > 300 ? r.line.substr(0, 300) + "..." : r.line;
    out += "\n";
  }
  return out;
}

}  // namespace testsupport
