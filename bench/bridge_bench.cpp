// bridge_bench: the end-to-end benchmark. It starts the real mcp-bridge binary in front of
// fast_app (an app that answers at memory speed), plays the host on the bridge's standard
// input and output, and measures the same scenarios through `socat STDIO UNIX-CONNECT:`,
// which forwards the app's own request lines without parsing them: the cost of moving bytes
// between a pipe and a socket. Start-up is compared with floor_app, a C program that reads
// the token file and dials the socket, then answers the first line.
//
// The stress scenarios put the bridge in front of peers that stop: an app that never reads,
// a host that does not read its answers for a while, a log nobody reads. They report time
// and peak memory, and still check every answer.
//
// Every response is checked (its id and its whole text), so a fast wrong answer cannot
// score; a wrong, missing or late answer ends the run with exit status 1.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "protocol/mcp_message.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage = R"(Usage: bridge_bench [--bridge PATH] [--testing-bridge PATH] [--quick] [--only NAME[,NAME...]] [--reps N]

Runs the end-to-end benchmark of mcp-bridge against fast_app and compares it with
`socat STDIO UNIX-CONNECT:<socket>` (and, for start-up, with floor_app). Prints one
markdown table and a met / not met line per figure on standard output; progress goes to
standard error. Exit status 1 when any response is wrong, missing or late.

  --bridge PATH   the bridge binary (default: ../src/mcp-bridge next to this program)
  --testing-bridge PATH
                  its test build, which takes short time limits from MCPB_TESTING_LIMITS, for
                  the runs that wait out time limits (default: ../tests/support/
                  mcp-bridge-testing next to this program)
  --fast-app PATH, --floor PATH, --socat PATH
                  the helpers (default: next to this program; socat from PATH)
  --quick         small counts, for a smoke run
  --reps N        repetitions of the timed scenarios, the median is reported
                  (default 3, 1 with --quick)
  --only NAMES    run only these scenarios: ping, call, roundtrip, bulk-1mib,
                  bulk-1mib-whole, bulk-16mib, rss-16mib, rss-inflight, startup, hung, slow-host,
                  slow-reader, floods, unread-log
)";

constexpr std::string_view kScenarioNames[] = {"ping",      "call",         "roundtrip", "bulk-1mib",   "bulk-1mib-whole", "bulk-16mib",
                                               "rss-16mib", "rss-inflight", "startup",   "hung",        "slow-host",
                                               "slow-reader", "floods",     "unread-log"};

/// A response must arrive within this long of the previous output; longer than the
/// bridge's own longest time limit (30 s), so a lost reply shows up as its error first.
constexpr auto kStallLimit = std::chrono::seconds(40);
/// No single run may take longer than this.
constexpr auto kRunLimit = std::chrono::seconds(300);
/// A child must exit this long after its input ends.
constexpr auto kExitLimit = std::chrono::seconds(15);

constexpr std::size_t kMiB = 1024 * 1024;

// ---- failing loudly ------------------------------------------------------------------

std::vector<pid_t> liveChildren;
std::string tempDir;
/// The standard-error file of the child under test, shown when a run fails.
std::string logToShow;

void removeTempDir() {
  if (tempDir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(tempDir, ignored);
}

void printLogTail(const std::string& path) {
  std::ifstream file(path);
  if (!file) return;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  if (lines.empty()) return;
  fmt::print(stderr, "last lines of {}:\n", std::filesystem::path(path).filename().string());
  for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
    fmt::print(stderr, "  {}\n", lines[i].substr(0, 300));
  }
}

/// Reports, kills every child, cleans up and exits with status 1.
[[noreturn]] void fail(const std::string& message) {
  fmt::print(stderr, "bridge_bench: FAILED: {}\n", message);
  for (const pid_t pid : liveChildren) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (!logToShow.empty()) printLogTail(logToShow);
  removeTempDir();
  std::fflush(stdout);
  std::_Exit(1);
}

[[noreturn]] void failErrno(std::string_view what) { fail(fmt::format("{}: {}", what, std::strerror(errno))); }

std::string excerpt(std::string_view text) {
  if (text.size() <= 200) return std::string(text);
  return fmt::format("{}... ({} bytes)", text.substr(0, 200), text.size());
}

// ---- child processes -----------------------------------------------------------------

void setCloseOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) failErrno("fcntl");
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) failErrno("fcntl");
}

/// A pipe whose ends are not inherited (children get theirs through dup2).
std::pair<int, int> makePipe() {
  int ends[2];
  if (::pipe(ends) < 0) failErrno("pipe");
  setCloseOnExec(ends[0]);
  setCloseOnExec(ends[1]);
  return {ends[0], ends[1]};
}

struct Child {
  pid_t pid = -1;
  /// Our end of the child's standard input (blocking).
  int input = -1;
  /// Our end of the child's standard output (non-blocking).
  int output = -1;
  /// Our end of the child's standard error when that is a pipe nobody reads; else -1.
  int unreadError = -1;
};

/// Where a child's standard error goes: a file, or a pipe that fills up and stays full.
enum class ErrorOutput { file, unreadPipe };

/// Starts a program with its standard error going to errorPath, or to a pipe nobody reads.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& errorPath,
            ErrorOutput errorOutput = ErrorOutput::file) {
  const auto [inRead, inWrite] = makePipe();
  const auto [outRead, outWrite] = makePipe();
  int errorRead = -1;
  int errorFile = -1;
  if (errorOutput == ErrorOutput::unreadPipe) {
    std::tie(errorRead, errorFile) = makePipe();
  } else {
    errorFile = ::open(errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errorFile < 0) failErrno("open " + errorPath);
    setCloseOnExec(errorFile);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorFile, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inRead);
  ::close(outWrite);
  ::close(errorFile);
  if (spawned != 0) fail(fmt::format("cannot start {}: {}", args[0], std::strerror(spawned)));
  liveChildren.push_back(pid);
  setNonBlocking(outRead);
  return Child{pid, inWrite, outRead, errorRead};
}

struct Exit {
  int status = 0;
  double userSeconds = 0;
  double systemSeconds = 0;
  double peakRssBytes = 0;

  double cpuSeconds() const { return userSeconds + systemSeconds; }
};

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

/// Waits for the child to end; kills it and fails when it takes longer than the limit.
Exit reap(pid_t pid, std::string_view what) {
  const auto deadline = Clock::now() + kExitLimit;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) failErrno("wait4");
    if (Clock::now() > deadline) fail(fmt::format("{} did not exit within {} s after its input ended", what, kExitLimit.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::erase(liveChildren, pid);
#ifdef __APPLE__
  const double rssUnit = 1;  // bytes on macOS
#else
  const double rssUnit = 1024;  // KiB on Linux and the BSDs
#endif
  return Exit{status, seconds(usage.ru_utime), seconds(usage.ru_stime), static_cast<double>(usage.ru_maxrss) * rssUnit};
}

/// The peak resident set of a running child, where the system tells it (Linux). The
/// child's ru_maxrss is no use there: a child started by posix_spawn (vfork) counts its
/// parent's peak at exec.
std::optional<double> peakRssOfRunning(pid_t pid) {
#ifdef __linux__
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) * 1024;  // in kB
  }
#else
  (void)pid;
#endif
  return std::nullopt;
}

void expectCleanExit(const Exit& exit, std::string_view what) {
  if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) return;
  if (WIFSIGNALED(exit.status)) fail(fmt::format("{} was killed by signal {}", what, WTERMSIG(exit.status)));
  fail(fmt::format("{} exited with status {}", what, WEXITSTATUS(exit.status)));
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- reading lines -------------------------------------------------------------------

enum class Got { line, end, timeout, unterminated };

/// The memory every LineReader reads into, one at a time. It is kept from run to run
/// and sized before the timed part, because touching fresh memory is slow (on the
/// benchmark's virtual machine a page fault costs several microseconds) and would be
/// charged to whichever program is measured.
std::vector<char> readBuffer(kMiB);

/// Makes room for lines of up to `bytes` before a timed run.
void reserveReadBuffer(std::size_t bytes) {
  if (readBuffer.size() < bytes + kMiB) readBuffer.resize(bytes + kMiB);
}

/// Splits a non-blocking descriptor's output into lines without copying them.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(readBuffer) {}

  /// The next line without its line feed; the view lasts until the next call.
  Got next(std::string_view& line, Clock::time_point deadline) {
    for (;;) {
      if (const void* found = std::memchr(buffer_.data() + scanned_, '\n', end_ - scanned_)) {
        const std::size_t newline = static_cast<const char*>(found) - buffer_.data();
        line = std::string_view(buffer_.data() + begin_, newline - begin_);
        begin_ = scanned_ = newline + 1;
        return Got::line;
      }
      scanned_ = end_;
      if (ended_) {
        line = std::string_view(buffer_.data() + begin_, end_ - begin_);
        begin_ = scanned_ = end_;
        return line.empty() ? Got::end : Got::unterminated;
      }
      if (!fill(deadline)) return Got::timeout;
    }
  }

 private:
  /// Reads more; false when nothing came in time.
  bool fill(Clock::time_point deadline) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    constexpr std::size_t kMinRead = 64 * 1024;
    if (buffer_.size() - end_ < kMinRead) buffer_.resize(std::max(buffer_.size() * 2, end_ + kMinRead));
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) {
        ended_ = true;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) failErrno("read");
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto wait = std::min<Clock::duration>(deadline - now, kStallLimit);
      pollfd watched{fd_, POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (ready == 0) return false;
      if (ready < 0 && errno != EINTR) failErrno("poll");
    }
  }

  int fd_;
  std::vector<char>& buffer_;
  std::size_t begin_ = 0;    // start of the first unreturned line
  std::size_t scanned_ = 0;  // no line feed between begin_ and here
  std::size_t end_ = 0;
  bool ended_ = false;
};

// ---- what the host sends and what it must get back -------------------------------------

/// Through the bridge the host speaks MCP; through socat it writes the app's own lines.
enum class Via { bridge, socat };
enum class Kind { ping, call };

std::string_view viaName(Via via) { return via == Via::bridge ? "bridge" : "socat"; }

constexpr std::string_view kToolParams = R"({"name":"echo","arguments":{"text":"hello"}})";
constexpr std::string_view kUuidHead = "5f0c2a1e-9b3d-4c47-8e61-";
constexpr std::string_view kTraceHead = "0b5a7d2f-4e13-4a8b-9c2d-";

std::string contentResult(std::size_t textBytes) {
  std::string result = R"({"content":[{"type":"text","text":")";
  result.append(textBytes, 'x');
  result += "\"}]}";
  return result;
}

void appendRequest(std::string& out, Via via, Kind kind, std::uint64_t id, const std::string& token) {
  if (via == Via::bridge) {
    if (kind == Kind::ping) {
      fmt::format_to(std::back_inserter(out), R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})"
                                              "\n", id);
    } else {
      fmt::format_to(std::back_inserter(out), R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{}}})"
                                              "\n", id, kToolParams);
    }
    return;
  }
  fmt::format_to(std::back_inserter(out),
                 R"({{"jsonrpc":"2.0","id":"{}{:012x}","method":"{}","params":{{"traceId":"{}{:012x}",)"
                 R"("authorization":"Bearer {}","payload":{}}}}})"
                 "\n",
                 kUuidHead, id, kind == Kind::ping ? "bridge.ping" : "tools/call", kTraceHead, id, token,
                 kind == Kind::ping ? std::string_view("{}") : kToolParams);
}

/// Whether the rest of a response line after its id is the right answer to that id.
using AnswerCheck = std::function<bool(std::uint64_t id, std::string_view rest)>;

/// Checks responses: each expected id exactly once, each with exactly the expected result.
class Checker {
 public:
  Checker(Via via, std::uint64_t firstId, std::size_t count, const std::string& result)
      : via_(via), firstId_(firstId), seen_(count, false) {
    tail_ = via == Via::bridge ? R"(,"result":)" : R"(","result":)";
    tail_ += result;
    tail_ += '}';
  }

  /// Answers that differ from id to id: `check` judges each.
  Checker(Via via, std::uint64_t firstId, std::size_t count, AnswerCheck check)
      : via_(via), firstId_(firstId), seen_(count, false), check_(std::move(check)) {}

  /// Fails the run unless the line is the answer to a request not answered yet; its id.
  std::uint64_t take(std::string_view line, std::string_view stage) {
    std::string_view rest = line;
    const auto id = parseId(rest);
    if (!id || *id < firstId_ || *id - firstId_ >= seen_.size()) {
      fail(fmt::format("{}: a response to no request of this run: {}", stage, excerpt(line)));
    }
    if (check_ ? !check_(*id, rest) : rest != tail_) {
      fail(fmt::format("{}: a wrong response to id {}: {}", stage, *id, excerpt(line)));
    }
    const std::size_t index = *id - firstId_;
    if (seen_[index]) fail(fmt::format("{}: a second response to id {}", stage, *id));
    seen_[index] = true;
    ++received_;
    return *id;
  }

  std::size_t received() const { return received_; }
  bool complete() const { return received_ == seen_.size(); }

 private:
  /// Reads the id and leaves the rest of the line in `line`.
  std::optional<std::uint64_t> parseId(std::string_view& line) const {
    constexpr std::string_view head = R"({"jsonrpc":"2.0","id":)";
    if (!line.starts_with(head)) return std::nullopt;
    line.remove_prefix(head.size());
    std::uint64_t id = 0;
    if (via_ == Via::bridge) {
      const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), id);  // integral
      if (error != std::errc()) return std::nullopt;
      line.remove_prefix(static_cast<std::size_t>(end - line.data()));
      return id;
    }
    if (!line.starts_with('"') || line.substr(1, kUuidHead.size()) != kUuidHead || line.size() < 37) return std::nullopt;
    const std::string_view hex = line.substr(1 + kUuidHead.size(), 12);
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), id, 16);  // integral
    if (error != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
    line.remove_prefix(37);
    return id;
  }

  Via via_;
  std::uint64_t firstId_;
  std::vector<bool> seen_;
  std::size_t received_ = 0;
  std::string tail_;
  AnswerCheck check_;
};

// ---- the set-up shared by all runs ---------------------------------------------------

struct Paths {
  std::string bridge;
  std::string testingBridge;
  std::string fastApp;
  std::string floor;
  std::string socat = "socat";
};

struct AppOptions {
  std::size_t hold = 1;
  std::size_t textBytes = 16;
  /// The result is the text alone, as one JSON string, rather than an MCP content object.
  bool stringResult = false;
  /// The app accepts connections and never reads from them.
  bool hang = false;
  /// The app reads every request and answers none.
  bool silent = false;
  /// The app writes each reply line whole (writev) as soon as it reads its request.
  bool writeWhole = false;
};

/// The result the app gives to a request of this kind.
std::string resultFor(Kind kind, const AppOptions& app) {
  if (kind == Kind::ping) return "{}";
  if (!app.stringResult) return contentResult(app.textBytes);
  std::string result(app.textBytes + 2, 'x');
  result.front() = result.back() = '"';
  return result;
}

struct Bench {
  Paths paths;
  std::string socketPath;
  std::string tokenPath;
  std::string token;
  std::vector<std::string> environment;

  std::string logPath(std::string_view name) const { return fmt::format("{}/{}.log", tempDir, name); }
};

/// The app, running until stopped.
struct App {
  Child child;
};

App startApp(const Bench& bench, const AppOptions& options) {
  logToShow = bench.logPath("fast_app");
  std::vector<std::string> args = {bench.paths.fastApp, "--socket",       bench.socketPath,
                                   "--hold",            std::to_string(options.hold),
                                   "--text-bytes",      std::to_string(options.textBytes),
                                   "--token-file",      bench.tokenPath};
  if (options.stringResult) args.push_back("--string-result");
  if (options.hang) args.push_back("--hang");
  if (options.silent) args.push_back("--silent");
  if (options.writeWhole) args.push_back("--write-whole");
  Child child = spawn(args, bench.environment, logToShow);
  ::close(child.input);
  LineReader reader(child.output);
  std::string_view line;
  if (reader.next(line, Clock::now() + std::chrono::seconds(10)) != Got::line || line != "ready") {
    fail("fast_app did not start");
  }
  ::close(child.output);
  return App{child};
}

void stopApp(App& app) {
  ::kill(app.child.pid, SIGTERM);
  const Exit exit = reap(app.child.pid, "fast_app");
  if (!WIFSIGNALED(exit.status) || WTERMSIG(exit.status) != SIGTERM) fail("fast_app ended before it was stopped");
}

/// The bridge or socat, with the host's side of its pipes.
struct Session {
  Child child;
  LineReader reader;
  std::string stage;
};

std::string initializeLine(std::uint64_t id) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"2024-11-05",)"
                     R"("capabilities":{{}},"clientInfo":{{"name":"bridge_bench","version":"1"}}}}}})"
                     "\n",
                     id);
}

/// The bridge's own answer to initialize, without its line feed.
std::string initializeAnswer(std::string_view id) {
  // Built as the bridge builds it: g++ 12 mishandles a temporary response here.
  protocol::McpResponse response{id, protocol::McpError{}};
  response.outcome = protocol::McpResult{protocol::initializeResult()};
  std::string line = protocol::responseLine(response);
  line.pop_back();
  return line;
}

/// Fails unless the line looks like an answer to an initialize request with id 1 (the
/// bridge's or the floor's).
void checkInitializeAnswer(std::string_view line, std::string_view stage) {
  const bool good = line.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{)") && line.ends_with("}}") &&
                    line.find(R"("protocolVersion":"2024-11-05")") != std::string_view::npos;
  if (!good) fail(fmt::format("{}: a wrong initialize answer: {}", stage, excerpt(line)));
}

void readExpected(Session& session, Checker& checker, Clock::time_point deadline) {
  std::string_view line;
  while (!checker.complete()) {
    switch (session.reader.next(line, deadline)) {
      case Got::line:
        checker.take(line, session.stage);
        break;
      case Got::timeout:
        fail(fmt::format("{}: timed out with {} of the expected responses", session.stage, checker.received()));
      case Got::end:
      case Got::unterminated:
        fail(fmt::format("{}: output ended after {} of the expected responses", session.stage, checker.received()));
    }
  }
}

/// Starts the bridge or socat; nothing is sent yet.
Session startSession(const Bench& bench, Via via, std::string stage, ErrorOutput errorOutput = ErrorOutput::file) {
  logToShow = bench.logPath(viaName(via));
  std::vector<std::string> args;
  if (via == Via::bridge) {
    args = {bench.paths.bridge};
  } else {
    args = {bench.paths.socat, "STDIO", "UNIX-CONNECT:" + bench.socketPath};
  }
  Child child = spawn(args, bench.environment, logToShow, errorOutput);
  return Session{child, LineReader(child.output), std::move(stage)};
}

void requireExecutable(const std::string& path, std::string_view hint);

/// Starts the test build of the bridge with these MCPB_TESTING_LIMITS; nothing is sent yet.
Session startTestingBridge(const Bench& bench, std::string stage, std::string_view limits) {
  requireExecutable(bench.paths.testingBridge, "build the mcp-bridge-testing target, or pass --testing-bridge");
  logToShow = bench.logPath("bridge");
  std::vector<std::string> environment = bench.environment;
  environment.push_back(fmt::format("MCPB_TESTING_LIMITS={}", limits));
  Child child = spawn({bench.paths.testingBridge}, environment, logToShow);
  return Session{child, LineReader(child.output), std::move(stage)};
}

/// Makes sure a session just started is connected and answering.
void awaitServing(const Bench& bench, Via via, Session& session) {
  const Child& child = session.child;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  if (via == Via::bridge) {
    if (!writeAll(child.input, initializeLine(1))) failErrno(session.stage + ": write");
    std::string_view line;
    if (session.reader.next(line, deadline) != Got::line) fail(session.stage + ": no initialize answer");
    if (line != initializeAnswer("1")) fail(fmt::format("{}: a wrong initialize answer: {}", session.stage, excerpt(line)));
  } else {
    std::string ping;
    appendRequest(ping, via, Kind::ping, 0, bench.token);
    if (!writeAll(child.input, ping)) failErrno(session.stage + ": write");
    Checker checker(via, 0, 1, "{}");
    readExpected(session, checker, deadline);
  }
}

/// Starts the bridge or socat and makes sure it is connected and answering.
Session openSession(const Bench& bench, Via via, std::string stage, ErrorOutput errorOutput = ErrorOutput::file) {
  Session session = startSession(bench, via, std::move(stage), errorOutput);
  awaitServing(bench, via, session);
  return session;
}

/// Ends the session's input, checks that nothing more comes out, and reaps it.
Exit closeSession(Session& session) {
  const auto peakRss = peakRssOfRunning(session.child.pid);
  ::close(session.child.input);
  std::string_view line;
  const auto deadline = Clock::now() + kExitLimit;
  switch (session.reader.next(line, deadline)) {
    case Got::end:
      break;
    case Got::timeout:
      fail(fmt::format("{}: standard output still open {} s after the input ended", session.stage, kExitLimit.count()));
    case Got::line:
    case Got::unterminated:
      fail(fmt::format("{}: unexpected output: {}", session.stage, excerpt(line)));
  }
  ::close(session.child.output);
  Exit exit = reap(session.child.pid, session.stage);
  if (session.child.unreadError >= 0) ::close(session.child.unreadError);
  expectCleanExit(exit, session.stage);
  if (peakRss) exit.peakRssBytes = *peakRss;
  return exit;
}

// ---- scenarios -----------------------------------------------------------------------

struct PipelinedRun {
  double seconds = 0;
  Exit exit;
};

/// How the host treats its streams in a run.
struct HostHabits {
  /// The host leaves its answers unread this long after it starts writing.
  Clock::duration pause{};
  ErrorOutput errorOutput = ErrorOutput::file;
};

/// Writes all requests at once from a thread while this one reads and checks the answers.
PipelinedRun exchange(const Bench& bench, Via via, const std::string& requests, Checker& checker,
                      const AppOptions& appOptions, const std::string& stage, const HostHabits& host) {
  App app = startApp(bench, appOptions);
  Session session = openSession(bench, via, stage, host.errorOutput);
  const auto start = Clock::now();
  bool written = false;
  std::thread writer([&] { written = writeAll(session.child.input, requests); });
  std::this_thread::sleep_for(host.pause);
  readExpected(session, checker, start + host.pause + kRunLimit);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  if (!written) failErrno(stage + ": writing the requests");
  const Exit exit = closeSession(session);
  stopApp(app);
  return PipelinedRun{elapsed, exit};
}

/// `count` requests of one kind, all written at once.
PipelinedRun runPipelined(const Bench& bench, Via via, Kind kind, std::size_t count, const AppOptions& appOptions,
                          const std::string& stage, const HostHabits& host = {}) {
  fmt::print(stderr, "  {}\n", stage);
  std::string requests;
  requests.reserve(count * 256);
  for (std::size_t i = 1; i <= count; ++i) appendRequest(requests, via, kind, i, bench.token);
  const std::string result = resultFor(kind, appOptions);
  Checker checker(via, 1, count, result);
  reserveReadBuffer(2 * (result.size() + 256));
  return exchange(bench, via, requests, checker, appOptions, stage, host);
}

/// One request at a time; the round trip of each, in microseconds.
std::vector<double> runRoundTrips(const Bench& bench, Via via, std::size_t count, std::size_t warmUp) {
  const std::string stage = fmt::format("{}: {} sequential ping round trips", viaName(via), count);
  fmt::print(stderr, "  {}\n", stage);
  App app = startApp(bench, AppOptions{});
  Session session = openSession(bench, via, stage);
  std::vector<double> micros;
  micros.reserve(count);
  std::string request;
  for (std::size_t i = 1; i <= warmUp + count; ++i) {
    request.clear();
    appendRequest(request, via, Kind::ping, i, bench.token);
    Checker checker(via, i, 1, "{}");
    const auto start = Clock::now();
    if (!writeAll(session.child.input, request)) failErrno(stage + ": write");
    readExpected(session, checker, start + kStallLimit);
    if (i > warmUp) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  closeSession(session);
  stopApp(app);
  return micros;
}

struct StartRun {
  double millis = 0;
  Exit exit;
};

/// From spawning the program to reading its answer to initialize.
StartRun runStart(const Bench& bench, const std::string& program, std::string_view name) {
  logToShow = bench.logPath(name);
  const std::string stage = fmt::format("{}: start", name);
  const auto start = Clock::now();
  Child child = spawn({program}, bench.environment, logToShow);
  if (!writeAll(child.input, initializeLine(1))) failErrno(stage + ": write");
  LineReader reader(child.output);
  std::string_view line;
  if (reader.next(line, start + std::chrono::seconds(10)) != Got::line) fail(stage + ": no initialize answer");
  const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  checkInitializeAnswer(line, stage);
  Session session{child, std::move(reader), stage};
  return StartRun{millis, closeSession(session)};
}

// ---- stress: peers that stop ----------------------------------------------------------

/// The hung-app run: this many large `tools/call`, then small ones, then `initialize`.
constexpr std::size_t kHungLargeCalls = 40;
constexpr std::size_t kHungSmallCalls = 20;
constexpr std::size_t kHungTextBytes = 512 * 1024;
/// The hung-app run ends here, answered or not: two of the bridge's 30 s time limits and
/// some, so that a bridge that never answers is measured rather than waited for.
constexpr auto kHungCap = std::chrono::seconds(75);

struct HungRun {
  std::uint64_t expected = 0;
  std::size_t answered = 0;
  /// Seconds from the first request to the `initialize` answer and to the last answer;
  /// unset when it had not come by the cap.
  std::optional<double> initialize;
  std::optional<double> last;
  /// The messages of the error answers, each once.
  std::set<std::string> errors;
};

std::string largeToolCall(std::uint64_t id, std::size_t textBytes) {
  std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call",)"
                                 R"("params":{{"name":"echo","arguments":{{"text":")",
                                 id);
  line.append(textBytes, 'x');
  line += "\"}}}\n";
  return line;
}

/// The message of an internal-error response (what follows its id), if it is one.
std::optional<std::string_view> internalErrorMessage(std::string_view rest) {
  constexpr std::string_view head = R"(,"error":{"code":-32603,"message":")";
  constexpr std::string_view tail = R"("}})";
  if (!rest.starts_with(head) || !rest.ends_with(tail) || rest.size() == head.size() + tail.size()) return std::nullopt;
  return rest.substr(head.size(), rest.size() - head.size() - tail.size());
}

/// The text with the run's socket path shown as <socket>, which differs from run to run.
std::string withoutSocketPath(std::string text, std::string_view socketPath) {
  for (auto at = text.find(socketPath); at != std::string::npos; at = text.find(socketPath, at)) {
    text.replace(at, socketPath.size(), "<socket>");
  }
  return text;
}

/// Kills a session that is still busy and reaps it; its descriptors stay open.
void killSession(Session& session) {
  ::kill(session.child.pid, SIGKILL);
  reap(session.child.pid, session.stage);
}

/// An app that never reads: every forwarded request must end in an error, and `initialize`,
/// written last, must still be answered by the bridge itself.
HungRun runHung(const Bench& bench) {
  const std::string stage = fmt::format("bridge: hung app, {} x 512 KiB and {} small `tools/call`, then `initialize`",
                                        kHungLargeCalls, kHungSmallCalls);
  fmt::print(stderr, "  {} (up to {} s)\n", stage, kHungCap.count());
  std::string requests;
  std::uint64_t id = 0;
  while (id < kHungLargeCalls) requests += largeToolCall(++id, kHungTextBytes);
  while (id < kHungLargeCalls + kHungSmallCalls) appendRequest(requests, Via::bridge, Kind::call, ++id, bench.token);
  const std::uint64_t initializeId = ++id;
  requests += initializeLine(initializeId);

  HungRun run;
  run.expected = initializeId;
  const std::string initialize = initializeAnswer(std::to_string(initializeId));
  const std::string_view initializeRest = std::string_view(initialize).substr(initialize.find(R"(,"result":)"));
  Checker checker(Via::bridge, 1, run.expected, [&](std::uint64_t answered, std::string_view rest) {
    if (answered == initializeId) return rest == initializeRest;
    const auto message = internalErrorMessage(rest);
    if (message) run.errors.insert(withoutSocketPath(excerpt(*message), bench.socketPath));
    return message.has_value();
  });

  App app = startApp(bench, AppOptions{.hang = true});
  Session session = startSession(bench, Via::bridge, stage);
  const auto start = Clock::now();
  const auto cap = start + kHungCap;
  std::thread writer([&] { writeAll(session.child.input, requests); });  // fails once the bridge is killed
  auto secondsSinceStart = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  std::string_view line;
  while (!checker.complete()) {
    const Got got = session.reader.next(line, cap);
    if (got == Got::timeout && Clock::now() < cap) continue;  // a pause longer than the stall limit
    if (got == Got::timeout) break;
    if (got != Got::line) fail(fmt::format("{}: output ended after {} answers", stage, checker.received()));
    if (checker.take(line, stage) == initializeId) run.initialize = secondsSinceStart();
  }
  run.answered = checker.received();
  if (checker.complete()) {
    run.last = secondsSinceStart();
    writer.join();
    closeSession(session);
  } else {
    killSession(session);
    writer.join();
    ::close(session.child.input);
    ::close(session.child.output);
  }
  stopApp(app);
  return run;
}

/// A bridge whose standard error nobody reads, sent notifications whose method names it
/// logs, then one `ping` that must still be answered.
PipelinedRun runUnreadLog(const Bench& bench, std::size_t notifications, std::size_t methodBytes) {
  const std::string stage =
      fmt::format("bridge: standard error unread, {} notifications with {} MB method names", notifications, methodBytes / 1'000'000);
  fmt::print(stderr, "  {}\n", stage);
  std::string requests;
  requests.reserve(notifications * (methodBytes + 64) + 256);
  for (std::size_t i = 0; i < notifications; ++i) {
    requests += R"({"jsonrpc":"2.0","method":")";
    requests.append(methodBytes, 'm');
    requests += "\"}\n";
  }
  appendRequest(requests, Via::bridge, Kind::ping, 1, bench.token);
  Checker checker(Via::bridge, 1, 1, "{}");
  return exchange(bench, Via::bridge, requests, checker, AppOptions{}, stage,
                  HostHabits{.errorOutput = ErrorOutput::unreadPipe});
}

// ---- stress: a host that reads slowly, and floods ---------------------------------------

/// Time limits short enough that a slow host and a flood outlast them within seconds.
constexpr std::string_view kShortTimeLimits = "other=2000";
constexpr std::size_t kSlowReaderCalls = 20;
constexpr double kSlowReaderBytesPerSecond = 4e6;

struct SlowReaderRun {
  std::size_t results = 0;
  std::size_t timedOut = 0;
};

/// The app answers every result at once; the host reads its answers at a steady, low rate,
/// so that reading them all takes several of the bridge's time limits.
SlowReaderRun runSlowReader(const Bench& bench) {
  const std::string stage = fmt::format("bridge: {} x 1 MiB results read at {:.0f} MB/s, time limit {}",
                                        kSlowReaderCalls, kSlowReaderBytesPerSecond / 1e6, kShortTimeLimits);
  fmt::print(stderr, "  {}\n", stage);
  const AppOptions appOptions{.textBytes = kMiB, .stringResult = true};
  App app = startApp(bench, appOptions);
  Session session = startTestingBridge(bench, stage, kShortTimeLimits);
  awaitServing(bench, Via::bridge, session);
  std::string requests;
  for (std::size_t i = 1; i <= kSlowReaderCalls; ++i) appendRequest(requests, Via::bridge, Kind::call, i, bench.token);
  if (!writeAll(session.child.input, requests)) failErrno(stage + ": write");

  SlowReaderRun run;
  const std::string result = R"(,"result":)" + resultFor(Kind::call, appOptions) + "}";
  Checker checker(Via::bridge, 1, kSlowReaderCalls, [&](std::uint64_t, std::string_view rest) {
    const auto message = internalErrorMessage(rest);
    const bool timedOut = message && message->find("timed out") != std::string_view::npos;
    run.results += rest == result;
    run.timedOut += timedOut;
    return rest == result || timedOut;
  });
  // Paced reads: the pipe holds the rest, and the bridge holds back behind it.
  std::string pending;
  std::vector<char> chunk(64 * 1024);
  const auto start = Clock::now();
  std::size_t taken = 0;
  while (!checker.complete()) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(taken / kSlowReaderBytesPerSecond)));
    pollfd watched{session.child.output, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(kStallLimit).count())) <= 0) {
      fail(fmt::format("{}: no output with {} of the answers", stage, checker.received()));
    }
    const ssize_t n = ::read(session.child.output, chunk.data(), chunk.size());
    if (n <= 0) fail(fmt::format("{}: output ended with {} of the answers", stage, checker.received()));
    taken += static_cast<std::size_t>(n);
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos; pending.erase(0, newline + 1)) {
      checker.take(std::string_view(pending).substr(0, newline), stage);
    }
  }
  closeSession(session);
  stopApp(app);
  return run;
}

/// What a host floods the bridge with.
enum class FloodKind { tinyCalls, ids4KiB, ids1MiB, lines1MiB };

std::string_view floodName(FloodKind kind) {
  switch (kind) {
    case FloodKind::tinyCalls:
      return "tiny `tools/call`";
    case FloodKind::ids4KiB:
      return "`tools/call` with 4 KiB ids";
    case FloodKind::ids1MiB:
      return "`tools/call` with ~1 MiB ids";
    case FloodKind::lines1MiB:
      return "`tools/call` with ~1 MiB lines";
  }
  return {};
}

std::string floodLine(FloodKind kind, std::uint64_t id) {
  std::string line;
  switch (kind) {
    case FloodKind::tinyCalls:
      appendRequest(line, Via::bridge, Kind::call, id, "");
      break;
    case FloodKind::ids4KiB:
    case FloodKind::ids1MiB: {
      const std::size_t idBytes = kind == FloodKind::ids4KiB ? 4096 : kMiB - 256;
      line = fmt::format(R"({{"jsonrpc":"2.0","id":"{}-{}","method":"tools/call","params":{}}})"
                         "\n",
                         id, std::string(idBytes, 'k'), kToolParams);
      break;
    }
    case FloodKind::lines1MiB:
      line = largeToolCall(id, kMiB - 256);
      break;
  }
  return line;
}

struct FloodRun {
  std::size_t sent = 0;
  std::size_t answered = 0;
  double peakRssBytes = 0;
};

/// The host writes requests for `duration` as fast as the bridge takes them, and reads every
/// answer; the app never reads, or reads and never answers. Every request must be answered
/// (an error), those past the bridge's bounds at once.
FloodRun runFlood(const Bench& bench, FloodKind kind, bool appReads, std::chrono::seconds duration) {
  const std::string stage = fmt::format("bridge: {} for {} s to an app that {}", floodName(kind), duration.count(),
                                        appReads ? "reads and never answers" : "never reads");
  fmt::print(stderr, "  {}\n", stage);
  App app = startApp(bench, AppOptions{.hang = !appReads, .silent = appReads});
  Session session = startTestingBridge(bench, stage, kShortTimeLimits);
  awaitServing(bench, Via::bridge, session);

  std::atomic<std::size_t> sent{0};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    const auto end = Clock::now() + duration;
    for (std::uint64_t id = 2; Clock::now() < end; ++id) {
      if (!writeAll(session.child.input, floodLine(kind, id))) break;
      ++sent;
    }
    writing = false;
  });
  FloodRun run;
  std::string_view line;
  auto lastOutput = Clock::now();
  while (writing || run.answered < sent) {
    const Got got = session.reader.next(line, Clock::now() + std::chrono::milliseconds(200));
    if (got == Got::timeout) {
      if (Clock::now() - lastOutput > kStallLimit) fail(fmt::format("{}: {} of {} answers", stage, run.answered, sent.load()));
      continue;
    }
    lastOutput = Clock::now();
    if (got != Got::line) fail(fmt::format("{}: output ended after {} answers", stage, run.answered));
    if (!line.starts_with(R"({"jsonrpc":"2.0","id":)") || line.find(R"("error":{"code":-32603)") == std::string_view::npos) {
      fail(fmt::format("{}: an answer that is no refusal: {}", stage, excerpt(line)));
    }
    ++run.answered;
  }
  writer.join();
  run.sent = sent;
  const Exit exit = closeSession(session);
  run.peakRssBytes = exit.peakRssBytes;
  stopApp(app);
  return run;
}

// ---- figures -------------------------------------------------------------------------

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

enum class Unit { micros, millis, seconds, requestsPerSecond, megabytesPerSecond, mebibytes, count };

std::string show(double value, Unit unit) {
  switch (unit) {
    case Unit::micros:
      return fmt::format("{:.2f} µs", value);
    case Unit::millis:
      return fmt::format("{:.2f} ms", value);
    case Unit::seconds:
      return fmt::format("{:.2f} s", value);
    case Unit::requestsPerSecond:
      return value >= 1e6 ? fmt::format("{:.2f}M req/s", value / 1e6) : fmt::format("{:.1f}k req/s", value / 1e3);
    case Unit::megabytesPerSecond:
      return fmt::format("{:.0f} MB/s", value);
    case Unit::mebibytes:
      return fmt::format("{:.1f} MiB", value / static_cast<double>(kMiB));
    case Unit::count:
      return fmt::format("{:.0f}", value);
  }
  return {};
}

/// How a figure is judged.
enum class Rule { atMost, atLeast, ratioAtMost, ratioAtLeast, none };

struct Figure {
  std::string name;
  double bridge = 0;
  double other = 0;
  std::string otherName;  // socat or floor; empty where neither means anything
  Unit unit = Unit::micros;
  Rule rule = Rule::none;
  double limit = 0;
  std::string target;
  /// Shown instead of the bridge's value: a run that ended at its cap.
  std::string bridgeText{};

  std::string bridgeShown() const { return bridgeText.empty() ? show(bridge, unit) : bridgeText; }
  std::string otherShown() const { return otherName.empty() ? "—" : fmt::format("{} ({})", show(other, unit), otherName); }
  std::string ratioShown() const { return otherName.empty() ? "—" : fmt::format("{:.2f}x", ratio()); }

  double ratio() const { return other > 0 ? bridge / other : 0; }
  std::optional<bool> met() const {
    switch (rule) {
      case Rule::atMost:
        return bridge <= limit;
      case Rule::atLeast:
        return bridge >= limit;
      case Rule::ratioAtMost:
        return ratio() <= limit;
      case Rule::ratioAtLeast:
        return ratio() >= limit;
      case Rule::none:
        return std::nullopt;
    }
    return std::nullopt;
  }
};

void printReport(const std::vector<Figure>& figures, const std::vector<std::string>& notes) {
  fmt::print("| figure | bridge | socat (or floor) | ratio | target |\n|---|---|---|---|---|\n");
  for (const Figure& f : figures) {
    fmt::print("| {} | {} | {} | {} | {} |\n", f.name, f.bridgeShown(), f.otherShown(), f.ratioShown(), f.target);
  }
  fmt::print("\n");
  for (const Figure& f : figures) {
    const auto met = f.met();
    const std::string verdict = !met ? "no target" : *met ? "met" : "NOT met";
    const std::string value =
        (f.rule == Rule::ratioAtMost || f.rule == Rule::ratioAtLeast) ? f.ratioShown() : f.bridgeShown();
    fmt::print("- {}: {} ({}; target {})\n", f.name, verdict, value, f.target);
  }
  if (!notes.empty()) fmt::print("\n");
  for (const auto& note : notes) fmt::print("{}\n", note);
}

// ---- the whole benchmark -------------------------------------------------------------

struct Counts {
  std::size_t pipelined = 100'000;
  std::size_t roundTrips = 2'000;
  std::size_t warmUp = 100;
  std::size_t inFlight = 10'000;
  std::size_t starts = 50;
  std::size_t reps = 3;
};

struct Options {
  Paths paths;
  bool quick = false;
  std::set<std::string> only;
  std::optional<std::size_t> reps;
};

std::string siblingOf(const char* argv0, std::string_view relative) {
  const std::filesystem::path self(argv0);
  const auto dir = self.has_parent_path() ? self.parent_path() : std::filesystem::path(".");
  return (dir / relative).lexically_normal().string();
}

Options parseOptions(int argc, char** argv) {
  Options options;
  options.paths.bridge = siblingOf(argv[0], "../src/mcp-bridge");
  options.paths.testingBridge = siblingOf(argv[0], "../tests/support/mcp-bridge-testing");
  options.paths.fastApp = siblingOf(argv[0], "fast_app");
  options.paths.floor = siblingOf(argv[0], "floor_app");
  auto usage = [](int status) {
    fmt::print(status ? stderr : stdout, "{}", kUsage);
    std::exit(status);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--bridge" && hasValue) {
      options.paths.bridge = argv[++i];
    } else if (arg == "--testing-bridge" && hasValue) {
      options.paths.testingBridge = argv[++i];
    } else if (arg == "--fast-app" && hasValue) {
      options.paths.fastApp = argv[++i];
    } else if (arg == "--floor" && hasValue) {
      options.paths.floor = argv[++i];
    } else if (arg == "--socat" && hasValue) {
      options.paths.socat = argv[++i];
    } else if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--reps" && hasValue) {
      options.reps = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && hasValue) {
      std::stringstream names(argv[++i]);
      for (std::string name; std::getline(names, name, ',');) {
        if (std::find(std::begin(kScenarioNames), std::end(kScenarioNames), name) == std::end(kScenarioNames)) {
          fmt::print(stderr, "unknown scenario: {}\n\n", name);
          usage(2);
        }
        options.only.insert(name);
      }
    } else if (arg == "-h" || arg == "--help") {
      usage(0);
    } else {
      fmt::print(stderr, "unexpected argument: {}\n\n", arg);
      usage(2);
    }
  }
  return options;
}

void requireExecutable(const std::string& path, std::string_view hint) {
  if (::access(path.c_str(), X_OK) != 0) fail(fmt::format("{} is not an executable file ({})", path, hint));
}

/// The absolute path of socat, found like a shell would.
std::string findOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  fail(fmt::format("{} not found on PATH (bash scripts/setup.sh installs it)", program));
}

Bench prepare(const Options& options) {
  Bench bench;
  bench.paths = options.paths;
  bench.paths.socat = findOnPath(options.paths.socat);
  requireExecutable(bench.paths.bridge, "build it, or pass --bridge");
  requireExecutable(bench.paths.fastApp, "build the fast_app target, or pass --fast-app");
  requireExecutable(bench.paths.floor, "build the floor_app target, or pass --floor");

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/bbench.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!::mkdtemp(pattern.data())) failErrno("mkdtemp " + pattern);
  tempDir = pattern;
  bench.socketPath = tempDir + "/app.sock";
  bench.tokenPath = tempDir + "/token";

  std::random_device random;
  bench.token = fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
  const int fd = ::open(bench.tokenPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || !writeAll(fd, bench.token + "\n")) failErrno("writing the token file");
  ::close(fd);

  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    if (!text.starts_with("VELMARIN_SOCKET_PATH=") && !text.starts_with("VELMARIN_TOKEN_PATH=")) bench.environment.emplace_back(text);
  }
  bench.environment.push_back("VELMARIN_SOCKET_PATH=" + bench.socketPath);
  bench.environment.push_back("VELMARIN_TOKEN_PATH=" + bench.tokenPath);
  return bench;
}

class Runner {
 public:
  Runner(const Bench& bench, const Counts& counts) : bench_(bench), counts_(counts) {}

  void pipelined(Kind kind) {
    const std::size_t n = counts_.pipelined;
    const std::string_view method = kind == Kind::ping ? "ping" : "tools/call";
    const AppOptions app{};
    std::vector<double> cpu[2], rate[2], systemShare;
    for (std::size_t rep = 0; rep < counts_.reps; ++rep) {
      for (const Via via : {Via::bridge, Via::socat}) {
        const auto stage = fmt::format("{}: {} pipelined {} ({}/{})", viaName(via), n, method, rep + 1, counts_.reps);
        const PipelinedRun run = runPipelined(bench_, via, kind, n, app, stage);
        cpu[int(via)].push_back(run.exit.cpuSeconds() / static_cast<double>(n) * 1e6);
        if (via == Via::bridge) systemShare.push_back(run.exit.systemSeconds / run.exit.cpuSeconds());
        rate[int(via)].push_back(static_cast<double>(n) / run.seconds);
      }
    }
    figures_.push_back(Figure{fmt::format("bridge CPU per request, {} pipelined `{}`", n, method), median(cpu[0]),
                              median(cpu[1]), "socat", Unit::micros, Rule::atMost, 3, "<= 3 µs"});
    Figure throughput{fmt::format("pipelined throughput, {} `{}`", n, method), median(rate[0]), median(rate[1]), "socat",
                      Unit::requestsPerSecond, Rule::atLeast, 300e3, ">= 300k req/s"};
    if (kind == Kind::call) {
      throughput.rule = Rule::none;
      throughput.target = "none (for comparison)";
    }
    figures_.push_back(throughput);
    notes_.push_back(fmt::format("Bridge CPU, pipelined `{}`: {:.0f}% of it in the kernel (system time).", method,
                                 100 * median(systemShare)));
  }

  void roundTrips() {
    const auto bridge = runRoundTrips(bench_, Via::bridge, counts_.roundTrips, counts_.warmUp);
    const auto socat = runRoundTrips(bench_, Via::socat, counts_.roundTrips, counts_.warmUp);
    const std::string name = fmt::format("sequential `ping` round trip ({}),", counts_.roundTrips);
    figures_.push_back(Figure{name + " p50", percentile(bridge, 0.50), percentile(socat, 0.50), "socat", Unit::micros,
                              Rule::ratioAtMost, 1.25, "<= 1.25x socat"});
    figures_.push_back(Figure{name + " p99", percentile(bridge, 0.99), percentile(socat, 0.99), "socat", Unit::micros,
                              Rule::ratioAtMost, 1.5, "<= 1.5x socat"});
  }

  /// Large results as apps send them: one JSON string each, in one write; with
  /// `writeWhole`, each reply line is written whole (writev) as soon as its request is read.
  void bulk(std::size_t count, std::size_t mebibytes, bool writeWhole = false) {
    const AppOptions app{.hold = 1, .textBytes = mebibytes * kMiB, .stringResult = true, .writeWhole = writeWhole};
    const std::string what =
        fmt::format("{} x {} MiB results{}", count, mebibytes, writeWhole ? ", each reply line written whole" : "");
    std::vector<double> rate[2];
    for (std::size_t rep = 0; rep < bulkReps(); ++rep) {
      for (const Via via : {Via::bridge, Via::socat}) {
        const auto stage = fmt::format("{}: {} ({}/{})", viaName(via), what, rep + 1, bulkReps());
        const PipelinedRun run = runPipelined(bench_, via, Kind::call, count, app, stage);
        rate[int(via)].push_back(static_cast<double>(count * app.textBytes) / 1e6 / run.seconds);
      }
    }
    figures_.push_back(Figure{what + ", MB/s", median(rate[0]), median(rate[1]), "socat", Unit::megabytesPerSecond,
                              Rule::ratioAtLeast, 0.8, ">= 0.8x socat"});
  }

  /// Peak RSS while the app holds its replies until `count` are pending, then sends them all.
  void peakRss(std::size_t count, std::size_t textBytes, std::string name, std::optional<double> limit,
               std::string target) {
    const double bytes = limit.value_or(1.25 * static_cast<double>(count * textBytes));
    peakRss(count, AppOptions{.hold = count, .textBytes = textBytes}, HostHabits{}, std::move(name), bytes, std::move(target));
  }

  /// Peak RSS while 60 results of 1 MiB are due and the host reads nothing for 3 s.
  void slowHost() {
    constexpr std::size_t count = 60;
    constexpr auto pause = std::chrono::seconds(3);
    peakRss(count, AppOptions{.textBytes = kMiB}, HostHabits{.pause = pause},
            fmt::format("peak RSS, host reads nothing for {} s while {} x 1 MiB results are due", pause.count(), count),
            16.0 * kMiB, "<= 16 MiB");
  }

  void slowReader() {
    const SlowReaderRun run = runSlowReader(bench_);
    figures_.push_back(Figure{fmt::format("slow host: {} x 1 MiB results answered at once, read at {:.0f} MB/s; "
                                          "answers timed out (time limit {})",
                                          kSlowReaderCalls, kSlowReaderBytesPerSecond / 1e6, kShortTimeLimits),
                              static_cast<double>(run.timedOut), 0, "", Unit::count, Rule::atMost, 0, "0"});
  }

  void floods() {
    const auto duration = counts_.reps == 1 ? std::chrono::seconds(2) : std::chrono::seconds(5);
    const std::pair<FloodKind, bool> rows[] = {
        {FloodKind::lines1MiB, false}, {FloodKind::tinyCalls, false}, {FloodKind::ids4KiB, false},
        {FloodKind::ids1MiB, false},   {FloodKind::tinyCalls, true},  {FloodKind::ids1MiB, true},
    };
    std::vector<std::string> counts;
    for (const auto& [kind, appReads] : rows) {
      const FloodRun run = runFlood(bench_, kind, appReads, duration);
      figures_.push_back(Figure{fmt::format("flood peak RSS, {} for {} s, app {}", floodName(kind), duration.count(),
                                            appReads ? "reads, never answers" : "never reads"),
                                run.peakRssBytes, 0, "", Unit::mebibytes, Rule::atMost, 96.0 * kMiB, "<= 96 MiB"});
      counts.push_back(fmt::format("{} of {}", run.answered, run.sent));
    }
    notes_.push_back(fmt::format("Floods (time limit {}): every request answered, in row order: {}.", kShortTimeLimits,
                                 fmt::join(counts, ", ")));
  }

  void unreadLog() {
    constexpr std::size_t notifications = 200;
    const PipelinedRun run = runUnreadLog(bench_, notifications, 1'000'000);
    figures_.push_back(Figure{fmt::format("peak RSS, standard error unread, {} notifications with 1 MB method names", notifications),
                              run.exit.peakRssBytes, 0, "", Unit::mebibytes, Rule::atMost, 16.0 * kMiB, "<= 16 MiB"});
  }

  void hung() {
    const HungRun run = runHung(bench_);
    auto addFigure = [&](std::string name, std::optional<double> seconds, double limit, std::string target) {
      Figure figure{std::move(name), seconds.value_or(INFINITY), 0, "", Unit::seconds, Rule::atMost, limit, std::move(target)};
      if (!seconds) figure.bridgeText = fmt::format("> {} s ({} of {} answers)", kHungCap.count(), run.answered, run.expected);
      figures_.push_back(std::move(figure));
    };
    addFigure(fmt::format("hung app: time to the `initialize` answer, sent after {} x 512 KiB and {} small `tools/call`",
                          kHungLargeCalls, kHungSmallCalls),
              run.initialize, 1, "<= 1 s");
    addFigure(fmt::format("hung app: time to the last of the {} answers", run.expected), run.last, 35,
              "<= 35 s (one 30 s time limit)");
    const std::string errors = run.errors.empty() ? "none" : fmt::format("{}", fmt::join(run.errors, " | "));
    notes_.push_back(fmt::format("Hung app: {} of {} answers within {} s; their error messages: {}.", run.answered,
                                 run.expected, kHungCap.count(), errors));
  }

  void startup() {
    App app = startApp(bench_, AppOptions{});
    fmt::print(stderr, "  {} starts of the bridge and of floor_app, alternating\n", counts_.starts);
    std::vector<double> bridge, floor, bridgeCpu, bridgeRss, floorCpu;
    for (std::size_t i = 0; i < counts_.starts; ++i) {
      const StartRun run = runStart(bench_, bench_.paths.bridge, "bridge");
      bridge.push_back(run.millis);
      bridgeCpu.push_back(run.exit.cpuSeconds() * 1e3);
      bridgeRss.push_back(run.exit.peakRssBytes);
      const StartRun floorRun = runStart(bench_, bench_.paths.floor, "floor");
      floor.push_back(floorRun.millis);
      floorCpu.push_back(floorRun.exit.cpuSeconds() * 1e3);
    }
    stopApp(app);
    figures_.push_back(Figure{fmt::format("start to the `initialize` answer (median of {})", counts_.starts), median(bridge),
                              median(floor), "floor", Unit::millis, Rule::ratioAtMost, 1.5, "<= 1.5x the floor"});
    notes_.push_back(fmt::format("Start, initialize and exit with no request: the bridge's median CPU {:.2f} ms and peak "
                                 "RSS {}; the floor's median CPU {:.2f} ms.",
                                 median(bridgeCpu), show(median(bridgeRss), Unit::mebibytes), median(floorCpu)));
  }

  void report() const { printReport(figures_, notes_); }
  void note(std::string text) { notes_.push_back(std::move(text)); }

 private:
  std::size_t bulkReps() const { return counts_.reps == 1 ? 1 : counts_.reps + 2; }

  void peakRss(std::size_t count, const AppOptions& app, const HostHabits& host, std::string name, double limit,
               std::string target) {
    double rss[2] = {};
    for (const Via via : {Via::bridge, Via::socat}) {
      const auto stage = fmt::format("{}: {}", viaName(via), name);
      rss[int(via)] = runPipelined(bench_, via, Kind::call, count, app, stage, host).exit.peakRssBytes;
    }
    figures_.push_back(Figure{std::move(name), rss[0], rss[1], "socat", Unit::mebibytes, Rule::atMost, limit, std::move(target)});
  }

  const Bench& bench_;
  const Counts& counts_;
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Options options = parseOptions(argc, argv);
  Counts counts;
  if (options.quick) counts = Counts{.pipelined = 5'000, .roundTrips = 200, .warmUp = 20, .inFlight = 1'000, .starts = 5, .reps = 1};
  if (options.reps) counts.reps = *options.reps;
  const Bench bench = prepare(options);
  auto wanted = [&](std::string_view name) { return options.only.empty() || options.only.contains(std::string(name)); };

  fmt::print(stderr, "bridge_bench: {} ({} run, {} cores)\n", bench.paths.bridge, options.quick ? "quick" : "full",
             std::thread::hardware_concurrency());
  Runner runner(bench, counts);
  if (wanted("ping")) runner.pipelined(Kind::ping);
  if (wanted("call")) runner.pipelined(Kind::call);
  if (wanted("roundtrip")) runner.roundTrips();
  if (wanted("bulk-1mib")) runner.bulk(16, 1);
  if (wanted("bulk-1mib-whole")) runner.bulk(16, 1, true);
  if (wanted("bulk-16mib")) runner.bulk(4, 16);
  if (wanted("rss-16mib")) {
    runner.peakRss(4, 16 * kMiB, "peak RSS, 4 x 16 MiB results in flight", std::nullopt, "<= 80 MiB (1.25x the 64 MiB in flight)");
  }
  if (wanted("rss-inflight")) {
    runner.peakRss(counts.inFlight, 16, fmt::format("peak RSS, {} `tools/call` requests in flight", counts.inFlight),
                   20.0 * static_cast<double>(kMiB), "<= 20 MiB");
  }
  if (wanted("startup")) runner.startup();
  if (wanted("hung")) runner.hung();
  if (wanted("slow-host")) runner.slowHost();
  if (wanted("slow-reader")) runner.slowReader();
  if (wanted("floods")) runner.floods();
  if (wanted("unread-log")) runner.unreadLog();
  if (options.quick) runner.note("Quick run: small counts, the figures are only indicative.");
  runner.note(fmt::format("Every response was checked (id and whole text). CPU is user + system time of the whole "
                          "child process (start-up included) divided by the requests. Repetitions: {}, medians shown.",
                          counts.reps));
  runner.report();
  removeTempDir();
  return 0;
}
