#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
void takeLines(std::string& buffer, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.emplace_back(buffer, start, nl - start);
  }
  buffer.erase(0, start);
}

// Only the test's own thread starts children, so no other fork can come between the
// pipe's creation and this.
void makePipe(int fds[2]) {
  if (::pipe(fds) != 0) fail("pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

}  // namespace

// ---------------------------------------------------------------------------

BridgeProcess::BridgeProcess(const BridgeOptions& options) {
  (void)kSigpipeIgnored;
  std::string path = MCPB_BRIDGE_PATH;
  if (const char* over = std::getenv("MCPB_BRIDGE_BINARY"); over != nullptr && *over != '\0') path = over;
  if (options.program) path = *options.program;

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
  if (options.stdinClosed) {
    // Nothing to pass on.
  } else if (options.stdinFile) {
    // A terminal opened here must not become the test process's controlling terminal.
    stdinSource = ::open(options.stdinFile->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (stdinSource < 0) fail("open " + *options.stdinFile);
  } else {
    makePipe(in);
    stdinSource = in[0];
  }
  makePipe(out);
  makePipe(err);
  int wake[2];
  makePipe(wake);
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];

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
    if (options.stdinClosed) {
      ::close(0);
    } else {
      ::dup2(stdinSource, 0);
    }
    if (options.stdoutClosed) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (stdinSource >= 0) ::close(stdinSource);
  ::close(out[1]);
  ::close(err[1]);
  stdinFd_ = in[1];
  if (stdinFd_ >= 0) ::fcntl(stdinFd_, F_SETFL, ::fcntl(stdinFd_, F_GETFL) | O_NONBLOCK);
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  watcher_ = std::thread([this] { watch(); });
}

BridgeProcess::~BridgeProcess() {
  closeStdin();
  bool killed = false;
  {
    std::lock_guard lock(mu_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
  }
  watcher_.join();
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
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

// Collects both output pipes until they close, then reaps the child.
void BridgeProcess::watch() {
  char buf[1 << 16];
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    bool paused[2];
    {
      std::lock_guard lock(mu_);
      paused[0] = paused_[0];
      paused[1] = paused_[1];
    }
    pollfd fds[3] = {{outOpen && !paused[0] ? stdoutFd_ : -1, POLLIN, 0},
                     {errOpen && !paused[1] ? stderrFd_ : -1, POLLIN, 0},
                     {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      char drain[64];
      [[maybe_unused]] auto n = ::read(wakeRead_, drain, sizeof drain);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Read under mu_, which pauseReading takes: once it has returned, nothing more is read.
      // The stream polled readable, so the read returns at once.
      std::lock_guard lock(mu_);
      if (paused_[i]) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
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
  // Waits for the end without reaping, then reaps under mu_: signal() checks status_
  // under mu_ too, so it never reaches a process id that may have been reused.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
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
  if (!cv_.wait_for(lock, timeout, [&] { return outLines_.size() > outRead_ || status_.has_value(); })) {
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
    return status_.has_value();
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

void BridgeProcess::pauseReading(Output stream) {
  std::lock_guard lock(mu_);
  paused_[static_cast<int>(stream)] = true;
  [[maybe_unused]] auto n = ::write(wakeWrite_, "p", 1);
}

void BridgeProcess::resumeReading(Output stream) {
  std::lock_guard lock(mu_);
  paused_[static_cast<int>(stream)] = false;
  [[maybe_unused]] auto n = ::write(wakeWrite_, "r", 1);
}

bool BridgeProcess::waitUnreadOutput(std::size_t bytes, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int unread = 0;
    if (::ioctl(stdoutFd_, FIONREAD, &unread) != 0) return false;
    if (static_cast<std::size_t>(unread) >= bytes) return true;
    // A pipe announces no fill level: it is looked at again.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::optional<ExitStatus> BridgeProcess::waitEndUnread(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looks without reaping: the watcher reaps once the pipes are read to their end.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      ExitStatus s;
      s.exited = info.si_code == CLD_EXITED;
      if (s.exited) {
        s.code = info.si_status;
      } else {
        s.signal = info.si_status;
      }
      return s;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

void BridgeProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  if (!status_) ::kill(pid_, sig);
}

std::optional<ExitStatus> BridgeProcess::waitExit(Duration timeout) {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, timeout, [&] { return status_.has_value(); })) seen_ = status_;
  return seen_;
}

// ---------------------------------------------------------------------------

std::optional<std::size_t> statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    std::size_t value = 0;
    if (key == field + ":" && status >> value) return value;
    status.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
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
