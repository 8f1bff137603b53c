// Hardening: what the bridge refuses to read or trust, how it logs text from outside, what
// its children could inherit, and what it leaves in memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "harness.hpp"
#include "process_memory.hpp"

#ifndef MCPB_DEMO_APP_PATH
#error "MCPB_DEMO_APP_PATH must name the velmarin-demo-app binary"
#endif

namespace integ {
namespace {

using integ::PrintTo;
namespace fs = std::filesystem;

class HardeningTest : public ::testing::Test, public BridgeFixture {
 protected:
  void SetUp() override { app.autoReplyByMethod(); }

  // Starts the bridge and waits until it has connected to the app: from then on it serves.
  void start() {
    bridge = startBridge();
    ASSERT_TRUE(app.waitConnections(1));
  }

  void pingRoundTrip(int id) {
    ASSERT_TRUE(bridge->writeLine(mcpRequest(std::to_string(id), "ping")));
    ASSERT_EQ(bridge->readLine(), mcpResult(std::to_string(id), "{}"));
  }

  // Ends the input and expects an orderly stop; all output is collected then.
  void finish() {
    bridge->closeStdin();
    ASSERT_TRUE(exitsWith(*bridge, 0));
  }

  std::unique_ptr<BridgeProcess> bridge;
};

// ---- The token file ----

// What replaces the token file after the start, and the error each forwarded request gets.
struct BadTokenFile {
  std::string name;
  std::function<void(const std::string& path)> replace;
  std::function<std::string(const std::string& path)> message;
};

class BadTokenFileTest : public HardeningTest, public ::testing::WithParamInterface<BadTokenFile> {};

// Before, a FIFO at the path froze the whole bridge in open() and /dev/zero filled its
// memory: the initialize behind the forwarded request is the proof that the loop runs on.
TEST_P(BadTokenFileTest, FailsTheRequestWithoutStallingOrSendingAnything) {
  start();
  ::unlink(tokenPath.c_str());
  GetParam().replace(tokenPath);

  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "ping")));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "initialize")));
  std::vector<std::string> responses;
  for (int i = 0; i < 2; ++i) {
    auto line = bridge->readLine();
    ASSERT_TRUE(line) << "no response " << i + 1 << " of 2";
    responses.push_back(*line);
  }
  EXPECT_EQ(sorted(responses),
            sorted({mcpError("1", -32603, GetParam().message(tokenPath)), mcpResult("2", kInitializeResult)}));
  EXPECT_EQ(app.lineCount(), 0u);

  // A good token file again: the next request goes through.
  std::error_code ignored;
  fs::remove(tokenPath, ignored);
  writeFile(tokenPath, "secret-token\n");
  pingRoundTrip(3);
  finish();
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Hardening, BadTokenFileTest,
    ::testing::Values(
        BadTokenFile{"Fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                     [](const std::string& path) { return "Token file " + path + " is not a regular file"; }},
        BadTokenFile{"LinkToDevZero", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
                     [](const std::string& path) { return "Token file " + path + " is not a regular file"; }},
        BadTokenFile{"Directory", [](const std::string& path) { fs::create_directory(path); },
                     [](const std::string& path) { return "read " + path + ": " + std::strerror(EISDIR); }},
        BadTokenFile{"OneByteOverTheLimit", [](const std::string& path) { writeFile(path, std::string(65537, 't')); },
                     [](const std::string& path) { return "Token file " + path + " is larger than 65536 bytes"; }}),
    [](const auto& row) { return row.param.name; });

// ---- Log lines ----

TEST_F(HardeningTest, ControlCharactersInALoggedMethodAreEscaped) {
  start();
  // A line feed and an escape sequence in a notification's method once forged a red log line.
  ASSERT_TRUE(bridge->writeLine(
      R"({"jsonrpc":"2.0","method":"tick\n[mcp-bridge] ERROR: forged log line\u001b[31m\r\t\u0000\u007f\u00e9"})"));
  finish();
  std::vector<std::string> expected = startLines(app.socketPath());
  expected.push_back(
      R"([mcp-bridge] Received notification: tick\n[mcp-bridge] ERROR: forged log line\u001b[31m\r\t\u0000\u007f)"
      "\xC3\xA9");
  EXPECT_EQ(bridge->stderrLines(), expected);
}

// A method name of half a mebibyte once made a log line of the same size.
TEST_F(HardeningTest, ALongLoggedMethodIsCutToItsFirstTwoHundredBytes) {
  start();
  // 199 bytes, then a two-byte character that does not fit whole: it is cut with the rest.
  const std::string method = std::string(199, 'm') + "\xC3\xA9" + std::string(512 * 1024, 'x');
  ASSERT_TRUE(bridge->writeLine(R"({"jsonrpc":"2.0","method":")" + method + R"("})"));
  finish();
  std::vector<std::string> expected = startLines(app.socketPath());
  expected.push_back("[mcp-bridge] Received notification: " + std::string(199, 'm') + "...(+" +
                     std::to_string(method.size() - 199) + " bytes)");
  EXPECT_EQ(bridge->stderrLines(), expected);
}

// ---- The app's user ----

std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The demo app started through setpriv as another user, its log on a pipe.
class AppOfAnotherUser {
 public:
  AppOfAnotherUser(const std::string& setpriv, uid_t uid, const std::string& tokenPath, const std::string& socketPath) {
    std::vector<std::string> args = {setpriv,
                                     "--reuid=" + std::to_string(uid),
                                     "--regid=" + std::to_string(uid),
                                     "--clear-groups",
                                     MCPB_DEMO_APP_PATH,
                                     "--token-file",
                                     tokenPath,
                                     socketPath};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    if (::pipe(err) != 0) return;
    ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], STDERR_FILENO);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(err[1]);
    logFd_ = err[0];
  }
  ~AppOfAnotherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (logFd_ >= 0) ::close(logFd_);
  }
  AppOfAnotherUser(const AppOfAnotherUser&) = delete;
  AppOfAnotherUser& operator=(const AppOfAnotherUser&) = delete;

  // Waits until the app's log holds `text`; false when it ends or the time is up first.
  bool waitForLog(std::string_view text, Duration timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{logFd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(logFd_, buf, sizeof buf);
      if (n <= 0) return false;
      log_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int logFd_ = -1;
  std::string log_;
};

// Every request line carries the token, so an app of another user at the socket path must
// not get one: the bridge hangs up before writing anything.
TEST_F(HardeningTest, AppOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the app as another user";
  auto setpriv = findOnPath("setpriv");
  if (!setpriv) GTEST_SKIP() << "needs setpriv (util-linux) to run the app as another user";
  constexpr uid_t kNobody = 65534;

  // A folder of the other user's own, reachable through ours.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0) << std::strerror(errno);
  const std::string home = dir.file("nobody");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0) << std::strerror(errno);
  const std::string appToken = home + "/token";
  writeFile(appToken, "secret-token\n");
  ASSERT_EQ(::chown(appToken.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
  const std::string socketPath = home + "/app.sock";

  AppOfAnotherUser other(*setpriv, kNobody, appToken, socketPath);
  ASSERT_TRUE(other.waitForLog("listening on")) << "the app did not start: " << other.log();

  BridgeOptions o;
  o.env = {{"VELMARIN_SOCKET_PATH", socketPath}, {"VELMARIN_TOKEN_PATH", tokenPath}};
  BridgeProcess refused(o);
  ASSERT_TRUE(exitsWith(refused, 1));
  std::vector<std::string> expected = startLines(socketPath);
  expected.push_back("[mcp-bridge] ERROR: Failed to connect to Velmarin app: Velmarin app on " + socketPath +
                     " runs as another user (uid 65534)");
  EXPECT_EQ(refused.stderrLines(), expected);
  EXPECT_TRUE(refused.stdoutLines().empty());
}

// ---- Descriptors and memory (Linux: /proc) ----

#ifdef __linux__
// The descriptors of process `pid` by number, with their open flags.
std::map<int, unsigned long> openFlags(const std::string& pid) {
  std::map<int, unsigned long> flags;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fdinfo", ec)) {
    std::ifstream info(entry.path());
    std::string key;
    while (info >> key && key != "flags:") {
    }
    unsigned long value = 0;
    if (info >> std::oct >> value) flags[std::stoi(entry.path().filename().string())] = value;
  }
  return flags;
}
#endif

TEST_F(HardeningTest, EveryDescriptorIsCloseOnExec) {
#ifndef __linux__
  GTEST_SKIP() << "reads /proc/PID/fdinfo, which only Linux has";
#else
  // Descriptors that the test process passes on to the bridge are not the bridge's own.
  std::set<int> inherited = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  for (const auto& [fd, flags] : openFlags("self")) {
    if ((flags & O_CLOEXEC) == 0) inherited.insert(fd);
  }
  start();
  pingRoundTrip(1);  // the token file has been read and the app's socket carried a request
  const std::string pid = std::to_string(bridge->pid());
  const auto bridgeFlags = openFlags(pid);
  EXPECT_GT(bridgeFlags.size(), inherited.size()) << "no descriptor of the bridge's own was seen";
  for (const auto& [fd, flags] : bridgeFlags) {
    if (inherited.count(fd) != 0) continue;
    std::error_code ignored;
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd << " ("
                                     << fs::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), ignored)
                                     << ") would be inherited by a child";
  }
  finish();
#endif
}

// The last 32 bytes of `token`: a freed block's first bytes may be reused for the
// allocator's own links, so the tail is looked for, which any leftover copy still holds.
std::string_view tailOf(std::string_view token) { return token.substr(token.size() - 32); }

TEST_F(HardeningTest, ReplacedTokenLeavesNoCopyInMemory) {
  const std::string oldToken = "old-token-5d1c0e9b7a4f4c2e8b3a6f0d9e1c7b2a-4e8f1a3c5b7d9e0f2a4c6e8b0d2f4a6c";
  writeFile(tokenPath, oldToken + "\n");
  start();
  int id = 0;
  for (int i = 0; i < 3; ++i) pingRoundTrip(++id);
  ASSERT_EQ(app.lines().back().request->authorization, "Bearer " + oldToken);

  writeFile(tokenPath, "new-token\n");
  for (int i = 0; i < 5; ++i) pingRoundTrip(++id);
  ASSERT_EQ(app.lines().back().request->authorization, "Bearer new-token");

  auto found = testsupport::findInProcessMemory(bridge->pid(), tailOf(oldToken));
  if (!found) GTEST_SKIP() << "cannot read the bridge's memory (/proc/PID/mem, Linux only)";
  EXPECT_EQ(*found, "") << "the old token is still in the bridge's memory";
  finish();
}

// Requests that wait for an app that never answers: once the turn that sent them is over,
// no copy of the token stays in the bridge's memory, its stack included. Before, the first
// call of a library function after that turn (bound lazily, on that call) saved the vector
// registers on the stack, one of them still holding the token's bytes.
class TokenWhileWaitingTest : public HardeningTest, public ::testing::WithParamInterface<int> {};

TEST_P(TokenWhileWaitingTest, NoCopyOfTheTokenStays) {
  const std::string token = "tok-7a1b2c3d4e5f60718293a4b5c6d7e8f97a1b2c3d4e5f60718293a4b5c6d7e8f9";
  writeFile(tokenPath, token + "\n");
  app.clearAutoReply();
  start();
  const int pings = GetParam();
  std::string lines;
  for (int i = 1; i <= pings; ++i) lines += mcpRequest(std::to_string(i), "ping") + "\n";
  ASSERT_TRUE(bridge->write(lines));
  ASSERT_TRUE(app.waitForRequest(static_cast<std::size_t>(pings - 1)));

  // The wipe runs at the end of the turn that read the token, and a writer already busy with
  // an earlier line may send this turn's line just before it: so the copy is looked for until
  // it is gone, and fails the test only when it stays. Nothing more is asked of the bridge,
  // since later work on the stack would cover what this looks for.
  auto found = testsupport::findStayingInProcessMemory(bridge->pid(), tailOf(token), kWait);
  if (!found) GTEST_SKIP() << "cannot read the bridge's memory (/proc/PID/mem, Linux only)";
  EXPECT_EQ(*found, "") << "a copy of the token stays while " << pings << " requests wait";
  // The pings still wait: a signal ends the run without waiting for their time limits.
  bridge->signal(SIGTERM);
  ASSERT_TRUE(exitsWith(*bridge, 0));
}

INSTANTIATE_TEST_SUITE_P(Hardening, TokenWhileWaitingTest, ::testing::Values(1, 3, 50),
                         [](const auto& row) { return std::to_string(row.param) + "Pings"; });

}  // namespace
}  // namespace integ
