#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

extern char** environ;

#ifndef MCPB_BRIDGE_PATH
#error "MCPB_BRIDGE_PATH must name the mcp-bridge binary"
#endif

namespace integ {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The test process writes into pipes whose reader may be gone; that must come
// back as EPIPE, not end the test. The bridge gets the default action back
// before exec (see BridgeProcess).
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Splits complete lines off the front of `buffer` into `out`.
bool takeLines(std::string& buffer, std::vector<std::string>& out) {
  bool any = false;
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.emplace_back(buffer, start, nl - start);
    any = true;
  }
  buffer.erase(0, start);
  return any;
}

// Reads a JSON string at the front of `s` (which must start with '"') and
// returns its text between the quotes, escapes left as written.
std::optional<std::string> takeRawString(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == '"') {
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

}  // namespace

// ---------------------------------------------------------------------------

TempDir::TempDir() {
  // Fixed short root: a socket path must stay below ~100 bytes.
  char tmpl[] = "/tmp/mcpb-it-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::optional<AppRequest> AppRequest::parse(std::string_view line) {
  AppRequest r;
  std::string_view s = line;
  std::optional<std::string> field;
  if (!takePrefix(s, R"({"jsonrpc":"2.0","id":)") || !(field = takeRawString(s))) return std::nullopt;
  r.id = *field;
  if (!takePrefix(s, R"(,"method":)") || !(field = takeRawString(s))) return std::nullopt;
  r.method = *field;
  if (!takePrefix(s, R"(,"params":{"traceId":)") || !(field = takeRawString(s))) return std::nullopt;
  r.traceId = *field;
  if (!takePrefix(s, R"(,"authorization":)") || !(field = takeRawString(s))) return std::nullopt;
  r.authorization = *field;
  if (!takePrefix(s, R"(,"payload":)") || s.size() < 3 || s.substr(s.size() - 2) != "}}") return std::nullopt;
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

// ---------------------------------------------------------------------------

FakeApp::FakeApp(std::string socketPath) : path_(std::move(socketPath)) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  listenNow();
  thread_ = std::thread([this] { ioLoop(); });
}

FakeApp::~FakeApp() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  for (auto& c : conns_) {
    if (c->open) ::close(c->fd);
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : retiredListenFds_) ::close(fd);
  ::unlink(path_.c_str());
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

void FakeApp::listenNow() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  ::unlink(path_.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind " + path_);
  if (::listen(fd, 16) != 0) fail("listen");
  {
    std::lock_guard lock(mu_);
    listenFd_ = fd;
  }
  wake();
}

void FakeApp::stopListening() {
  {
    // Only the I/O thread polls the listening socket, so it is the one to
    // close it (on its next round); removing the file is what makes new
    // dials fail at once.
    std::lock_guard lock(mu_);
    if (listenFd_ < 0) return;
    retiredListenFds_.push_back(listenFd_);
    listenFd_ = -1;
  }
  ::unlink(path_.c_str());
  wake();
}

void FakeApp::restartListening() { listenNow(); }

void FakeApp::wake() {
  char c = 1;
  [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
}

void FakeApp::setAutoReply(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeApp::clearAutoReply() { setAutoReply(nullptr); }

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

void FakeApp::ioLoop() {
  std::vector<char> buf(1 << 16);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Conn*> which;
    int listenFd = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (int fd : retiredListenFds_) ::close(fd);
      retiredListenFds_.clear();
      listenFd = listenFd_;
      fds.push_back({wakeRead_, POLLIN, 0});
      if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
      for (auto& c : conns_) {
        if (!c->open) continue;
        fds.push_back({c->fd, static_cast<short>(c->readShut ? 0 : POLLIN), 0});
        which.push_back(c.get());
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      while (::read(wakeRead_, buf.data(), buf.size()) > 0) {
      }
    }
    std::size_t first = 1;
    if (listenFd >= 0) {
      first = 2;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          // A reply to a bridge that stopped reading must not hang the test.
          timeval tv{10, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          std::lock_guard lock(mu_);
          auto c = std::make_unique<Conn>();
          c->fd = fd;
          c->number = ++accepted_;
          conns_.push_back(std::move(c));
          cv_.notify_all();
        }
      }
    }
    for (std::size_t i = first; i < fds.size(); ++i) {
      if (fds[i].revents != 0) handleReadable(*which[i - first], fds[i].revents);
    }
  }
}

void FakeApp::handleReadable(Conn& conn, short revents) {
  char buf[1 << 16];
  bool readShut;
  {
    std::lock_guard lock(mu_);
    readShut = conn.readShut;
  }
  ssize_t n = 0;
  if (readShut) {
    // It reads as ended at once; only a hang-up means that the bridge closed it.
    if ((revents & (POLLHUP | POLLERR)) == 0) return;
  } else {
    n = ::read(conn.fd, buf, sizeof buf);
  }
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    std::lock_guard wlock(writeMu_);
    std::lock_guard lock(mu_);
    // The reading side may have been shut since the read began.
    if (!readShut && conn.readShut && (revents & (POLLHUP | POLLERR)) == 0) return;
    ::close(conn.fd);
    conn.open = false;
    closedConns_.push_back(conn.number);
    cv_.notify_all();
    return;
  }
  std::vector<std::string> replies;
  {
    std::lock_guard lock(mu_);
    conn.buffer.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    takeLines(conn.buffer, lines);
    for (auto& l : lines) {
      ReceivedLine r{conn.number, std::move(l), std::nullopt};
      r.request = AppRequest::parse(r.line);
      if (r.request) {
        connOfId_[r.request->id] = conn.number;
        if (responder_) {
          if (auto reply = responder_(*r.request)) replies.push_back(std::move(*reply));
        }
      }
      received_.push_back(std::move(r));
    }
    cv_.notify_all();
  }
  if (!replies.empty()) {
    std::lock_guard wlock(writeMu_);
    for (auto& reply : replies) writeAll(conn.fd, reply);
  }
}

int FakeApp::fdForLocked(std::string_view id) const {
  auto it = connOfId_.find(std::string(id));
  if (it != connOfId_.end()) {
    for (auto& c : conns_) {
      if (c->number == it->second) return c->open ? c->fd : -1;
    }
  }
  for (auto c = conns_.rbegin(); c != conns_.rend(); ++c) {
    if ((*c)->open) return (*c)->fd;
  }
  return -1;
}

bool FakeApp::writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FakeApp::send(std::string_view id, std::string_view bytes) {
  std::lock_guard wlock(writeMu_);
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fdForLocked(id);
  }
  return fd >= 0 && writeAll(fd, bytes);
}

bool FakeApp::sendOnNewest(std::string_view bytes) { return send("", bytes); }

void FakeApp::closeNewest() {
  std::lock_guard wlock(writeMu_);
  std::lock_guard lock(mu_);
  for (auto c = conns_.rbegin(); c != conns_.rend(); ++c) {
    if ((*c)->open) {
      // Half-close: the bridge reads the end of the stream, and we still see
      // when it closes its side.
      ::shutdown((*c)->fd, SHUT_WR);
      return;
    }
  }
}

void FakeApp::shutReadNewest() {
  std::lock_guard wlock(writeMu_);
  std::lock_guard lock(mu_);
  for (auto c = conns_.rbegin(); c != conns_.rend(); ++c) {
    if ((*c)->open) {
      (*c)->readShut = true;  // before the shutdown: see handleReadable
      ::shutdown((*c)->fd, SHUT_RD);
      break;
    }
  }
  wake();
}

bool FakeApp::waitConnectionClosed(int conn, Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::find(closedConns_.begin(), closedConns_.end(), conn) != closedConns_.end();
  });
}

bool FakeApp::waitConnections(int count, Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

int FakeApp::acceptedCount() const {
  std::lock_guard lock(mu_);
  return accepted_;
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

std::string FakeApp::describe() const {
  std::lock_guard lock(mu_);
  std::string out = "app accepted " + std::to_string(accepted_) + " connection(s); closed by the bridge:";
  for (int c : closedConns_) out += " " + std::to_string(c);
  out += "\n";
  for (const auto& r : received_) {
    out += "    conn " + std::to_string(r.conn) + ": ";
    out += r.line.size() > 300 ? r.line.substr(0, 300) + "..." : r.line;
    out += "\n";
  }
  return out;
}

std::vector<ReceivedLine> FakeApp::lines() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::size_t FakeApp::lineCount() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

// ---------------------------------------------------------------------------

BridgeProcess::BridgeProcess(const BridgeOptions& options) {
  (void)kSigpipeIgnored;
  std::string path = MCPB_BRIDGE_PATH;
  if (const char* over = std::getenv("MCPB_BRIDGE_BINARY"); over != nullptr && *over != '\0') path = over;

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VELMARIN_", 9) != 0) envStore.emplace_back(*e);
  }
  for (const auto& [k, v] : options.env) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2] = {-1, -1}, out[2], err[2];
  int stdinSource = -1;
  if (options.stdinFile) {
    stdinSource = ::open(options.stdinFile->c_str(), O_RDONLY | O_CLOEXEC);
    if (stdinSource < 0) fail("open " + *options.stdinFile);
  } else {
    if (pipe2(in, O_CLOEXEC) != 0) fail("pipe2");
    stdinSource = in[0];
  }
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) fail("pipe2");

  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    // The test process ignores SIGPIPE; the bridge must see the default action.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(stdinSource, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(stdinSource);
  ::close(out[1]);
  ::close(err[1]);
  stdinFd_ = in[1];
  if (stdinFd_ >= 0) ::fcntl(stdinFd_, F_SETFL, ::fcntl(stdinFd_, F_GETFL) | O_NONBLOCK);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  reader_ = std::thread([this] { readerLoop(); });
}

BridgeProcess::~BridgeProcess() {
  closeStdin();
  bool killed = false;
  if (running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    killed = true;
  }
  reader_.join();
  if (::testing::Test::HasFailure()) {
    // What the bridge said is usually the quickest way to the cause.
    std::cout << "--- bridge " << pid_ << ": ";
    if (killed) {
      std::cout << "still running, killed";
    } else if (status_->exited) {
      std::cout << "exit status " << status_->code;
    } else {
      std::cout << "ended by signal " << status_->signal;
    }
    std::cout << "; standard error:\n";
    for (const auto& l : errLines_) std::cout << "    " << l << "\n";
    if (!errBuf_.empty()) std::cout << "    " << errBuf_ << " <no line feed>\n";
  }
  ::close(stdoutFd_);
  ::close(stderrFd_);
  if (pidFd_ >= 0) ::close(pidFd_);
}

void BridgeProcess::readerLoop() {
  char buf[1 << 16];
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? stdoutFd_ : -1, POLLIN, 0}, {errOpen ? stderrFd_ : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else if (i == 0) {
        outBuf_.append(buf, static_cast<std::size_t>(n));
        takeLines(outBuf_, outLines_);
      } else {
        errBuf_.append(buf, static_cast<std::size_t>(n));
        takeLines(errBuf_, errLines_);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  outputsClosed_ = true;
  cv_.notify_all();
}

bool BridgeProcess::write(std::string_view bytes, Duration timeout) {
  if (stdinFd_ < 0) return false;
  auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{stdinFd_, POLLOUT, 0};
    int left = remainingMs(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
  }
  return true;
}

void BridgeProcess::closeStdin() {
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

std::optional<std::string> BridgeProcess::readLine(Duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return outLines_.size() > outRead_ || outputsClosed_; })) {
    return std::nullopt;
  }
  if (outLines_.size() > outRead_) return outLines_[outRead_++];
  return std::nullopt;
}

std::optional<std::string> BridgeProcess::waitForStderr(std::string_view text, Duration timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : errLines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return outputsClosed_;
  });
  return found;
}

std::vector<std::string> BridgeProcess::stdoutLines() const {
  std::lock_guard lock(mu_);
  return outLines_;
}

std::vector<std::string> BridgeProcess::stderrLines() const {
  std::lock_guard lock(mu_);
  return errLines_;
}

std::string BridgeProcess::stdoutTail() const {
  std::lock_guard lock(mu_);
  return outBuf_;
}

void BridgeProcess::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

std::optional<ExitStatus> BridgeProcess::waitExit(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (!status_) {
    int st = 0;
    pid_t got = 0;
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      while (::poll(&p, 1, remainingMs(deadline)) < 0 && errno == EINTR) {
      }
      got = ::waitpid(pid_, &st, WNOHANG);
    } else {
      while ((got = ::waitpid(pid_, &st, WNOHANG)) == 0 && remainingMs(deadline) > 0) {
        std::this_thread::sleep_for(5ms);
      }
    }
    if (got != pid_) return std::nullopt;
    ExitStatus s;
    if (WIFEXITED(st)) {
      s.exited = true;
      s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.signal = WTERMSIG(st);
    }
    status_ = s;
  }
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return outputsClosed_; });
  return status_;
}

// ---------------------------------------------------------------------------

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string withId(std::string text, std::string_view id) {
  for (std::size_t at; (at = text.find("$ID")) != std::string::npos;) text.replace(at, 3, id);
  return text;
}

std::vector<std::string> startLines(const std::string& socketPath) {
  return {"[mcp-bridge] Starting MCP bridge...", "[mcp-bridge] Configuration loaded: socketPath=" + socketPath};
}

std::string mcpResult(std::string_view id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(result) + "}";
}

std::string mcpError(std::string_view id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + std::string(message) + "\"}}";
}

std::string mcpRequest(std::string_view id, std::string_view method, std::optional<std::string_view> params) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + "\"";
  if (params) line += R"(,"params":)" + std::string(*params);
  return line + "}";
}

BridgeFixture::BridgeFixture() : tokenPath(dir.file("token")), app(dir.file("app.sock")) {
  writeFile(tokenPath, std::string(kToken) + "\n");
}

BridgeFixture::~BridgeFixture() {
  if (::testing::Test::HasFailure()) std::cout << "--- " << app.describe();
}

BridgeOptions BridgeFixture::defaultOptions() const {
  BridgeOptions o;
  o.env = {{"VELMARIN_SOCKET_PATH", app.socketPath()}, {"VELMARIN_TOKEN_PATH", tokenPath}};
  return o;
}

std::unique_ptr<BridgeProcess> BridgeFixture::startBridge(std::vector<std::string> args) {
  BridgeOptions o = defaultOptions();
  o.args = std::move(args);
  return std::make_unique<BridgeProcess>(o);
}

::testing::AssertionResult exitsWith(BridgeProcess& bridge, int code, Duration timeout) {
  auto status = bridge.waitExit(timeout);
  if (!status) return ::testing::AssertionFailure() << "the bridge did not stop within " << timeout.count() << " ms";
  if (!status->exited) return ::testing::AssertionFailure() << "the bridge ended by signal " << status->signal;
  if (status->code != code) {
    return ::testing::AssertionFailure() << "the bridge exited with " << status->code << ", expected " << code;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace integ
