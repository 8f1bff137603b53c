// mcp-bridge-check as a host user runs it, against the demo app: the report and its advice
// for each kind of set-up problem, its --version, --help and usage errors; and the bridge's
// start with a socket path longer than the system allows.
//
// Child is a small self-contained process runner (posix_spawn, pipes on standard output and
// error, waits bounded by deadlines on poll): it runs the programs with arguments and the demo
// app next to them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "json/reader.hpp"

#include <cerrno>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_app.hpp"
#include "process_memory.hpp"

extern char** environ;

#ifndef MCPB_BRIDGE_PATH
#error "MCPB_BRIDGE_PATH must name the mcp-bridge binary"
#endif
#ifndef MCPB_CHECK_PATH
#error "MCPB_CHECK_PATH must name the mcp-bridge-check binary"
#endif
#ifndef MCPB_CHECK_TESTING_PATH
#error "MCPB_CHECK_TESTING_PATH must name the mcp-bridge-check build that reads MCPB_TESTING_LIMITS"
#endif
#ifndef MCPB_DEMO_APP_PATH
#error "MCPB_DEMO_APP_PATH must name the velmarin-demo-app binary"
#endif
#ifndef MCPB_PROJECT_VERSION
#error "MCPB_PROJECT_VERSION must hold the project's version"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using EnvVars = std::vector<std::pair<std::string, std::string>>;

/// How long anything here may take; the --check steps themselves are bounded by seconds.
constexpr Clock::duration kWait = 20s;

/// The longest socket path of this system, as the bridge should compute it.
constexpr std::size_t kSocketPathLimit = sizeof(sockaddr_un::sun_path) - 1;

[[noreturn]] void failWithErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

/// How a child ended, and everything it wrote.
struct Finished {
  bool exited = false;  ///< ended by exit(); `code` holds the status
  int code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

std::ostream& operator<<(std::ostream& os, const Finished& f) {
  if (f.exited) {
    os << "exit " << f.code;
  } else {
    os << "signal " << f.signal;
  }
  return os << "\n--- stdout ---\n" << f.out << "--- stderr ---\n" << f.err;
}

/// A child process with standard input from /dev/null and pipes on standard output and error.
/// Killed and reaped on destruction if still running.
class Child {
 public:
  Child(const std::vector<std::string>& args, const EnvVars& env) {
    int outPipe[2];
    int errPipe[2];
    makePipe(outPipe);
    makePipe(errPipe);

    // The variables of `env` replace those of the same name, and no VELMARIN_ variable of
    // the test's own environment is passed on.
    const auto overridden = [&env](std::string_view entry) {
      if (entry.starts_with("VELMARIN_")) return true;
      for (const auto& [name, value] : env) {
        if (entry.starts_with(name + "=")) return true;
      }
      return false;
    };
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) envStore.emplace_back(*e);
    }
    for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
    std::vector<std::string> argStore = args;
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The test process may ignore SIGPIPE or block signals; the child gets the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_.fd = outPipe[0];
    err_.fd = errPipe[0];
    if (spawned != 0) {
      pid_ = -1;
      errno = spawned;
      failWithErrno("posix_spawn " + args.front());
    }
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    closePipe(out_);
    closePipe(err_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  /// Reads output until standard error holds `text`; false when the output ends or the time
  /// runs out first.
  bool waitForStderr(std::string_view text, Clock::duration timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (err_.text.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  /// Reads the output to its end and reaps the child; nullopt (after killing it) when the
  /// time runs out first.
  std::optional<Finished> finish(Clock::duration timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    while (out_.fd >= 0 || err_.fd >= 0) {
      if (!readSome(deadline)) {
        ::kill(pid_, SIGKILL);
        reap();
        return std::nullopt;
      }
    }
    Finished finished = reap();
    finished.out = out_.text;
    finished.err = err_.text;
    return finished;
  }

  const std::string& stderrText() const { return err_.text; }
  pid_t pid() const { return pid_; }

 private:
  struct Output {
    int fd = -1;
    std::string text;
  };

  static void makePipe(int fds[2]) {
    if (::pipe(fds) != 0) failWithErrno("pipe");
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  }

  static void closePipe(Output& output) {
    if (output.fd >= 0) ::close(output.fd);
    output.fd = -1;
  }

  // Reads whatever either pipe has, waiting for it at most until `deadline`; false when both
  // pipes have ended or the deadline came first.
  bool readSome(Clock::time_point deadline) {
    std::vector<pollfd> fds;
    std::vector<Output*> outputs;
    for (Output* output : {&out_, &err_}) {
      if (output->fd < 0) continue;
      fds.push_back({output->fd, POLLIN, 0});
      outputs.push_back(output);
    }
    if (fds.empty()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        outputs[i]->text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        closePipe(*outputs[i]);
      }
    }
    return true;
  }

  Finished reap() {
    Finished finished;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    finished.exited = WIFEXITED(status);
    if (finished.exited) finished.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
    return finished;
  }

  pid_t pid_ = -1;
  Output out_;
  Output err_;
};

/// A private folder under /tmp (short, so socket paths in it fit), removed with its content.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/mcpb-cli-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) failWithErrno("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Writes `content` to `path` with exactly the permission bits `mode`, whatever the umask.
void writeFileWithMode(const std::string& path, std::string_view content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) failWithErrno("open " + path);
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  const bool modeSet = ::fchmod(fd, mode) == 0;
  ::close(fd);
  if (!written || !modeSet) failWithErrno("write " + path);
}

/// Leaves a socket file at `path` that nobody listens on, as an app that crashed does.
void leaveStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) failWithErrno("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!bound) failWithErrno("bind " + path);
}

std::string escapeRegex(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// `text` with each "{name}" replaced by its value.
std::string fill(std::string text, const EnvVars& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

// `pattern` with each "{name}" replaced by its value, escaped for a regular expression.
std::string fillPattern(std::string pattern, const EnvVars& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    const std::string escaped = escapeRegex(value);
    for (std::size_t at; (at = pattern.find(key)) != std::string::npos;) pattern.replace(at, key.size(), escaped);
  }
  return pattern;
}

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Success when some line of `text` matches `pattern` whole.
::testing::AssertionResult hasLineMatching(const std::string& text, const std::string& pattern) {
  const std::regex wanted(pattern);
  for (const std::string& line : linesOf(text)) {
    if (std::regex_match(line, wanted)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no line matches /" << pattern << "/ in:\n" << text;
}

/// Runs `program` with `args` and `env` to its end.
std::optional<Finished> run(const char* program, const std::vector<std::string>& args, const EnvVars& env = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child(argv, env).finish();
}

// ---- --version, --help and usage errors ----------------------------------------------------

const std::string kUsageLine =
    "Usage: mcp-bridge-check [--host-config FILE [NAME] [--host HOST] | --print-config claude|cursor|vscode | --version | --help]";

struct OptionRow {
  std::string name;
  std::vector<std::string> args;
  int exitCode = 0;
  std::vector<std::string> stdoutHas;  // texts standard output must contain
  std::string stderrIs;                // standard error, exactly
};

void PrintTo(const OptionRow& row, std::ostream* os) { *os << row.name; }

class OptionTest : public ::testing::TestWithParam<OptionRow> {};

// Without any VELMARIN_* variable: none of these may need the configuration.
TEST_P(OptionTest, PrintsItsTextAndExitsWithItsStatus) {
  const OptionRow& row = GetParam();
  auto finished = run(MCPB_CHECK_PATH, row.args);
  ASSERT_TRUE(finished) << "the check did not end";
  ASSERT_TRUE(finished->exited) << *finished;
  EXPECT_EQ(finished->code, row.exitCode) << *finished;
  for (const std::string& text : row.stdoutHas) EXPECT_NE(finished->out.find(text), std::string::npos) << text;
  if (row.stdoutHas.empty()) {
    EXPECT_EQ(finished->out, "");
  }
  EXPECT_EQ(finished->err, row.stderrIs);
}

const std::vector<std::string> kHelpTexts = {
    kUsageLine,
    "VELMARIN_SOCKET_PATH",
    "VELMARIN_TOKEN_PATH",
    "mcp-bridge itself takes no options",
    "README's section \"What an error means\"",
    "  0  every step passed",
    "  1  a step failed",
    "  2  an unknown option or a stray argument",
    "--host-config FILE [NAME]",
    "--host HOST   with --host-config: the host that reads FILE, where its name does not",
    "--print-config claude|cursor|vscode",
};

std::string usageError(std::string_view problem) {
  return "mcp-bridge-check: " + std::string(problem) + "\n" + kUsageLine +
         "\nTry 'mcp-bridge-check --help' for more information.\n";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, OptionTest,
    ::testing::Values(
        OptionRow{"VersionNamesTheCheck", {"--version"}, 0, {"mcp-bridge-check " MCPB_PROJECT_VERSION "\n"}, ""},
        OptionRow{"Help", {"--help"}, 0, kHelpTexts, ""},
        OptionRow{"ShortHelpWinsOverVersion", {"--version", "-h"}, 0, kHelpTexts, ""},
        OptionRow{"UnknownOption", {"--verbose"}, 2, {}, usageError("unknown option '--verbose'")},
        OptionRow{"UnknownOptionBeforeHelp", {"--help", "-x"}, 2, {}, usageError("unknown option '-x'")},
        OptionRow{"StrayArgument", {"serve"}, 2, {}, usageError("unexpected argument 'serve'")},
        OptionRow{"HostConfigWithoutFile", {"--host-config"}, 2, {}, usageError("option '--host-config' needs a file")},
        OptionRow{"PrintConfigWithoutHost",
                  {"--print-config"},
                  2,
                  {},
                  usageError("option '--print-config' needs a host: claude, cursor or vscode")},
        OptionRow{"PrintConfigForAnUnknownHost",
                  {"--print-config", "zed"},
                  2,
                  {},
                  usageError("unknown host 'zed' for --print-config: claude, cursor or vscode")},
        OptionRow{"TwoCommands",
                  {"--print-config", "cursor", "--version"},
                  2,
                  {},
                  usageError("options '--print-config' and '--version' cannot go together")},
        OptionRow{"WordAfterTheEntryNameIsStray",
                  {"--host-config", "mcp.json", "velmarin", "extra"},
                  2,
                  {},
                  usageError("unexpected argument 'extra'")},
        OptionRow{"HostWithoutHostConfig",
                  {"--host", "zed"},
                  2,
                  {},
                  usageError("option '--host' goes with '--host-config'")},
        OptionRow{"UnknownHostForTheFile",
                  {"--host-config", "mcp.json", "--host", "atom"},
                  2,
                  {},
                  usageError("option '--host' needs a host: claude, cursor, vscode, claude-code, zed, windsurf")},
        OptionRow{"HelpWinsOverHostConfig", {"--host-config", "mcp.json", "--help"}, 0, kHelpTexts, ""}),
    [](const auto& row) { return row.param.name; });

// ---- the socket path limit at start ----------------------------------------------------------

class SocketPathLimitTest : public ::testing::Test {
 protected:
  // A socket path of exactly `length` bytes in the temp folder; nothing listens there.
  std::string socketPathOfLength(std::size_t length) const {
    std::string path = dir.file("");
    path.append(length - path.size(), 's');
    return path;
  }

  std::optional<Finished> runBridgeWithSocket(const std::string& socketPath) {
    writeFileWithMode(dir.file("token"), "secret", 0600);
    return run(MCPB_BRIDGE_PATH, {}, {{"VELMARIN_SOCKET_PATH", socketPath}, {"VELMARIN_TOKEN_PATH", dir.file("token")}});
  }

  TempDir dir;
};

TEST_F(SocketPathLimitTest, OneByteTooLongStopsTheStartWithTheLimit) {
  const std::string socketPath = socketPathOfLength(kSocketPathLimit + 1);
  auto finished = runBridgeWithSocket(socketPath);
  ASSERT_TRUE(finished && finished->exited);
  EXPECT_EQ(finished->code, 1);
  const std::string fatal = "[mcp-bridge] ERROR: Failed to connect to Velmarin app: dial unix " + socketPath +
                            ": socket path is " + std::to_string(kSocketPathLimit + 1) +
                            " bytes long; this system allows at most " + std::to_string(kSocketPathLimit) + " bytes\n";
  ASSERT_GE(finished->err.size(), fatal.size());
  EXPECT_EQ(finished->err.substr(finished->err.size() - fatal.size()), fatal);
  EXPECT_EQ(finished->out, "");
}

// At the limit the path is accepted and the bridge goes on to dial (where nothing listens).
TEST_F(SocketPathLimitTest, ExactlyAtTheLimitReachesTheDial) {
  const std::string socketPath = socketPathOfLength(kSocketPathLimit);
  auto finished = runBridgeWithSocket(socketPath);
  ASSERT_TRUE(finished && finished->exited);
  EXPECT_EQ(finished->code, 1);
  EXPECT_TRUE(hasLineMatching(finished->err, fillPattern(R"(\[mcp-bridge\] ERROR: Failed to connect to Velmarin app: dial unix {sock}: .*)",
                                                         {{"sock", socketPath}})));
}

// ---- the check's report -----------------------------------------------------------------

/// Who listens at the socket path.
enum class App { SameToken, OtherToken, None, StaleSocket, OtherUser };

/// What stands at the token file's path.
enum class TokenFile { Regular, Folder, Fifo };

struct CheckRow {
  std::string name;
  App app = App::SameToken;
  TokenFile tokenFile = TokenFile::Regular;
  std::string tokenName = "token";       // the file's name in the scratch folder
  std::string socketVariable = "{sock}";  // VELMARIN_SOCKET_PATH
  std::string tokenVariable = "{token}";  // VELMARIN_TOKEN_PATH; "{rel}" is the token's path from here
  std::string tokenContent = "tok-3f9a27c1";  // never printed
  mode_t tokenMode = 0600;
  bool setVariables = true;
  std::size_t socketPathLength = 0;  // 0: a short path in the scratch folder
  int exitCode = 0;
  // Each matches a whole line of standard output, after "{sock}", "{token}" (the token file)
  // and "{dir}" (the scratch folder, also $HOME) are replaced by the paths.
  std::vector<std::string> lines;
};

void PrintTo(const CheckRow& row, std::ostream* os) { *os << row.name; }

/// What every line of a report looks like: a step, what to do about it, or the summary. A
/// line of any other shape was forged by a text the check printed.
const char* const kReportLine =
    R"((ok  |WARN|FAIL|skip|    ) .*|\d+ problems? found: .*|All steps passed(, with \d+ warnings?)?\.)";

class CheckTest : public ::testing::TestWithParam<CheckRow> {
 protected:
  std::string socketPath(const CheckRow& row) const {
    if (row.app == App::OtherUser) return dir.file("nobody/app.sock");
    if (row.socketPathLength == 0) return dir.file("app.sock");
    std::string path = dir.file("");
    path.append(row.socketPathLength - path.size(), 's');
    return path;
  }

  // Starts the demo app with its own token file and waits until it listens.
  void startDemoApp(const std::string& socket, std::string_view token) {
    const std::string appToken = dir.file("app-token");
    writeFileWithMode(appToken, token, 0600);
    app.emplace(std::vector<std::string>{MCPB_DEMO_APP_PATH, "--token-file", appToken, socket}, EnvVars{});
    // The app moves its socket into place before it says so.
    ASSERT_TRUE(app->waitForStderr("listening on")) << app->stderrText();
  }

  // Starts the demo app as user nobody, in a folder of its own reached through ours.
  void startDemoAppOfAnotherUser(const std::string& socket, std::string_view token) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the app as another user";
    const std::string setpriv = "/usr/bin/setpriv";
    if (::access(setpriv.c_str(), X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux) to run the app as another user";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0) << std::strerror(errno);
    const std::string home = dir.file("nobody");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0) << std::strerror(errno);
    const std::string appToken = home + "/token";
    writeFileWithMode(appToken, token, 0600);
    ASSERT_EQ(::chown(appToken.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
    const std::string uid = std::to_string(kNobody);
    app.emplace(std::vector<std::string>{setpriv, "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                         MCPB_DEMO_APP_PATH, "--token-file", appToken, socket},
                EnvVars{});
    ASSERT_TRUE(app->waitForStderr("listening on")) << app->stderrText();
  }

  void makeTokenFile(const CheckRow& row, const std::string& path) {
    switch (row.tokenFile) {
      case TokenFile::Regular:
        writeFileWithMode(path, row.tokenContent, row.tokenMode);
        break;
      case TokenFile::Folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
        break;
      case TokenFile::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        break;
    }
  }

  void startApp(const CheckRow& row, const std::string& socket) {
    switch (row.app) {
      case App::SameToken:
        return startDemoApp(socket, row.tokenContent);
      case App::OtherToken:
        return startDemoApp(socket, "the-app-has-another-token");
      case App::OtherUser:
        return startDemoAppOfAnotherUser(socket, row.tokenContent);
      case App::StaleSocket:
        return leaveStaleSocket(socket);
      case App::None:
        return;
    }
  }

  TempDir dir;
  std::optional<Child> app;
};

// The path from the current folder to `path`: what a host would resolve elsewhere.
std::string relativeFromHere(const std::string& path) {
  return std::filesystem::relative(path, std::filesystem::current_path()).string();
}

TEST_P(CheckTest, ReportsEachStepAndExitsWithTheVerdict) {
  const CheckRow& row = GetParam();
  const std::string socket = socketPath(row);
  const std::string token = dir.file(row.tokenName);
  ASSERT_NO_FATAL_FAILURE(makeTokenFile(row, token));
  ASSERT_NO_FATAL_FAILURE(startApp(row, socket));
  if (IsSkipped()) return;
  EnvVars env = {{"HOME", dir.path()}};
  if (row.setVariables) {
    const EnvVars values = {{"sock", socket}, {"token", token}, {"dir", dir.path()}, {"rel", relativeFromHere(token)}};
    env.emplace_back("VELMARIN_SOCKET_PATH", fill(row.socketVariable, values));
    env.emplace_back("VELMARIN_TOKEN_PATH", fill(row.tokenVariable, values));
  }

  auto finished = run(MCPB_CHECK_PATH, {}, env);
  ASSERT_TRUE(finished) << "the check did not end";
  ASSERT_TRUE(finished->exited) << *finished;
  EXPECT_EQ(finished->code, row.exitCode) << *finished;
  const EnvVars paths = {{"sock", socket}, {"token", token}, {"dir", dir.path()}};
  for (const std::string& line : row.lines) EXPECT_TRUE(hasLineMatching(finished->out, fillPattern(line, paths)));
  const std::regex reportLine(kReportLine);
  for (const std::string& line : linesOf(finished->out)) EXPECT_TRUE(std::regex_match(line, reportLine)) << line;
  if (!isBlank(row.tokenContent)) {
    EXPECT_EQ(finished->out.find(row.tokenContent), std::string::npos) << "the token was printed";
  }
  EXPECT_EQ(finished->err, "");
}

const std::string kStartApp = R"(     -> start the Velmarin app, or check VELMARIN_SOCKET_PATH)";
const std::string kSkipApp = R"(skip connecting to the app, bridge\.ping and tools/list: fix the problems above first)";
const std::string kNotRegularFile =
    R"(     -> point VELMARIN_TOKEN_PATH to the file the app writes its token to: a regular file, not a pipe, device or socket)";

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CheckTest,
    ::testing::Values(
        CheckRow{.name = "AllGood",
                 .lines = {R"(ok   VELMARIN_SOCKET_PATH is set: "{sock}")", R"(ok   VELMARIN_TOKEN_PATH is set: "{token}")",
                           R"(ok   token file found: "{token}" \(a regular file\))",
                           R"(ok   token file permissions 0600: not readable by group or others)",
                           R"(ok   token file holds a token \(not shown\))",
                           R"(ok   socket path is \d+ bytes long; this system allows at most \d+)",
                           R"(ok   socket found: "{sock}")", R"(ok   connected to the app in \d+\.\d ms)",
                           R"(ok   bridge\.ping answered in \d+\.\d ms \(token accepted\))",
                           R"(ok   tools/list: the app offers [1-9]\d* tools)", R"(All steps passed\.)"}},
        CheckRow{.name = "TokenReadableByOthersWarnsOnly",
                 .tokenMode = 0644,
                 .lines = {R"(WARN token file permissions 0644: readable by group and others)",
                           R"(     -> chmod 600 '{token}')", R"(ok   bridge\.ping answered in .*)",
                           R"(All steps passed, with 1 warning\.)"}},
        CheckRow{.name = "NoApp",
                 .app = App::None,
                 .exitCode = 1,
                 .lines = {R"(FAIL no socket at "{sock}")", kStartApp, kSkipApp,
                           R"(1 problem found: fix the FAIL lines above, then run mcp-bridge-check again\.)"}},
        CheckRow{.name = "AppGoneSocketLeft",
                 .app = App::StaleSocket,
                 .exitCode = 1,
                 .lines = {R"(ok   socket found: "{sock}")", R"(FAIL cannot connect to the app: dial "{sock}": .+)",
                           kStartApp}},
        CheckRow{.name = "AppRefusesTheToken",
                 .app = App::OtherToken,
                 .exitCode = 1,
                 .lines = {R"(ok   connected to the app in .*)",
                           R"(FAIL bridge\.ping failed: VELMARIN_UNAUTHORIZED: .+)",
                           R"(     -> point VELMARIN_TOKEN_PATH to the token file of this app)"}},
        CheckRow{.name = "AppOfAnotherUser",
                 .app = App::OtherUser,
                 .exitCode = 1,
                 .lines = {R"(ok   socket found: "{sock}")",
                           R"(FAIL cannot connect to the app: the app on "{sock}" runs as another user)",
                           R"(     -> run the Velmarin app as this user, and keep its socket in a folder only you can write to)"}},
        CheckRow{.name = "EmptyTokenFileIsNamed",
                 .tokenContent = " \n",
                 .exitCode = 1,
                 .lines = {R"(FAIL token file "{token}" is empty: it holds only white space)",
                           R"(     -> let the app write the token again)", kSkipApp}},
        CheckRow{.name = "TokenPathIsAFolder",
                 .tokenFile = TokenFile::Folder,
                 .exitCode = 1,
                 .lines = {R"(FAIL token file "{token}" is a folder, not a regular file)",
                           R"(     -> point VELMARIN_TOKEN_PATH to the token file in that folder, not to the folder itself)",
                           kSkipApp}},
        CheckRow{.name = "TokenPathIsAFifo",
                 .tokenFile = TokenFile::Fifo,
                 .exitCode = 1,
                 .lines = {R"(FAIL token file "{token}" is a named pipe, not a regular file)", kNotRegularFile, kSkipApp}},
        CheckRow{.name = "TokenFileOver64KiB",
                 .tokenContent = std::string(65537, 'a'),
                 .exitCode = 1,
                 .lines = {R"(ok   token file found: "{token}" \(a regular file\))",
                           R"(FAIL token file "{token}" is larger than 65536 bytes: too large to be a token)",
                           R"(     -> point VELMARIN_TOKEN_PATH to the file the app writes its token to: a token file holds the token alone)",
                           kSkipApp}},
        // The bytes are the secret's: only where they go wrong is shown.
        CheckRow{.name = "TokenNotUtf8",
                 .tokenContent = "tok-\xE9t\xE9\n",
                 .exitCode = 1,
                 .lines = {R"(FAIL token file "{token}" is not UTF-8 text: the byte at offset 4 is not valid UTF-8)",
                           R"(     -> a token is UTF-8 text: let the app write the token again, or point VELMARIN_TOKEN_PATH to its token file)",
                           kSkipApp}},
        CheckRow{.name = "TrailingSpaceShowsInQuotes",
                 .tokenName = "token ",
                 .lines = {R"(ok   VELMARIN_TOKEN_PATH is set: "{dir}/token ")",
                           R"(ok   token file found: "{dir}/token " \(a regular file\))", R"(All steps passed\.)"}},
        CheckRow{.name = "NoBreakSpaceIsEscaped",
                 .tokenName = "token\xC2\xA0",
                 .lines = {R"(ok   VELMARIN_TOKEN_PATH is set: "{dir}/token\\u00a0")", R"(All steps passed\.)"}},
        CheckRow{.name = "LineFeedInThePathForgesNoLine",
                 .tokenVariable = "{dir}/to\nken",
                 .exitCode = 1,
                 .lines = {R"(ok   VELMARIN_TOKEN_PATH is set: "{dir}/to\\nken")",
                           R"(FAIL token file "{dir}/to\\nken" not found)"}},
        CheckRow{.name = "TildeIsNotExpanded",
                 .tokenVariable = "~/token",
                 .exitCode = 1,
                 .lines = {R"(WARN VELMARIN_TOKEN_PATH starts with "~", which hosts do not expand: .*)",
                           R"(     -> set VELMARIN_TOKEN_PATH to the path in full: "{token}")",
                           R"(FAIL token file "~/token" not found)"}},
        CheckRow{.name = "HomeVariableIsNotExpanded",
                 .tokenVariable = "$HOME/token",
                 .exitCode = 1,
                 .lines = {R"(WARN VELMARIN_TOKEN_PATH holds \$HOME, which hosts do not expand)",
                           R"(     -> set VELMARIN_TOKEN_PATH to the path in full: "{token}")"}},
        CheckRow{.name = "BracedHomeVariableIsNotExpanded",
                 .tokenVariable = "${HOME}/token",
                 .exitCode = 1,
                 .lines = {R"(WARN VELMARIN_TOKEN_PATH holds \$\{HOME\}, which hosts do not expand)",
                           R"(     -> set VELMARIN_TOKEN_PATH to the path in full: "{token}")"}},
        CheckRow{.name = "RelativePathWarnsEvenWhenItWorksHere",
                 .tokenVariable = "{rel}",
                 .lines = {R"(WARN VELMARIN_TOKEN_PATH is a relative path, .*)",
                           R"(     -> set VELMARIN_TOKEN_PATH to the path in full: "{token}")",
                           R"(ok   token file holds a token \(not shown\))", R"(All steps passed, with 1 warning\.)"}},
        // White space around a path that exists without it: say where to remove it.
        CheckRow{.name = "SocketPathWithTrailingSpaceWhileTheAppRuns",
                 .socketVariable = "{sock} ",
                 .exitCode = 1,
                 .lines = {R"(FAIL no socket at "{sock} ")",
                           R"(     -> remove the space at the end of VELMARIN_SOCKET_PATH: "{sock}")", kSkipApp}},
        CheckRow{.name = "TokenPathWithLeadingSpaces",
                 .tokenVariable = "  {token}",
                 .exitCode = 1,
                 .lines = {R"(FAIL token file "  {token}" not found)",
                           R"(     -> remove the spaces at the start of VELMARIN_TOKEN_PATH: "{token}")"}},
        CheckRow{.name = "TokenPathWithTabAndLineFeedAround",
                 .tokenVariable = "\t{token}\n",
                 .exitCode = 1,
                 .lines = {R"(     -> remove the white space at the start and at the end of VELMARIN_TOKEN_PATH: "{token}")"}},
        // The suggested full path leaves the space out; the file is there without it.
        CheckRow{.name = "RelativePathWithTrailingSpace",
                 .tokenVariable = "{rel} ",
                 .exitCode = 1,
                 .lines = {R"(WARN VELMARIN_TOKEN_PATH is a relative path, .*)",
                           R"(     -> set VELMARIN_TOKEN_PATH to the path in full: "{token}")",
                           R"(     -> remove the space at the end of VELMARIN_TOKEN_PATH: ".*/token")"}},
        // From here the path leads nowhere: no full path is made up.
        CheckRow{.name = "RelativePathToNothingHere",
                 .tokenVariable = "no/such/token",
                 .exitCode = 1,
                 .lines = {R"(WARN VELMARIN_TOKEN_PATH is a relative path, .*)",
                           R"(     -> write VELMARIN_TOKEN_PATH out in full, from "/": it counts from the folder the host )"
                           R"(starts the bridge in, which this check cannot know)",
                           R"(FAIL token file "no/such/token" not found)"}},
        CheckRow{.name = "VariablesUnset",
                 .app = App::None,
                 .setVariables = false,
                 .exitCode = 1,
                 .lines = {R"(FAIL VELMARIN_SOCKET_PATH is not set)", R"(FAIL VELMARIN_TOKEN_PATH is not set)",
                           R"(     -> set it in the host's configuration \(the "env" of the server's entry\))",
                           kSkipApp, R"(2 problems found: .*)"}},
        CheckRow{.name = "SocketPathTooLong",
                 .app = App::None,
                 .socketPathLength = kSocketPathLimit + 1,
                 .exitCode = 1,
                 .lines = {R"(FAIL VELMARIN_SOCKET_PATH: socket path is \d+ bytes long; this system allows at most \d+ bytes)",
                           R"(     -> link its folder to a short path: ln -s '{dir}' ~/\.velmarin-sock)",
                           R"(     -> then set VELMARIN_SOCKET_PATH to "{dir}/\.velmarin-sock/s+")", kSkipApp}}),
    [](const auto& row) { return row.param.name; });

// ---- --host-config: a host's own file, checked as the host starts the bridge ----------------

struct HostConfigRow {
  std::string name;
  // The file's text; "{bridge}", "{bindir}" (its folder), "{check}", "{sock}", "{token}" and
  // "{dir}" are replaced by the paths (raw, so no path here needs JSON escapes).
  std::string file = {};
  // Where the file is in the scratch folder: its name and folder tell its host.
  std::string path = "host.json";
  // What the host does with the file, from its documentation: the verdict the check's
  // must agree with.
  std::string hostVerdict = {};
  // Programs written beside it (mode 0755), path and text, filled like `file`.
  std::vector<std::pair<std::string, std::string>> programs = {};
  std::vector<std::string> args = {};  // after --host-config FILE
  int exitCode = 0;
  std::vector<std::string> lines = {};  // as in CheckRow; "{file}" is the host's file
  EnvVars env = {};                     // the check's own environment, besides HOME
};

void PrintTo(const HostConfigRow& row, std::ostream* os) { *os << row.name; }

class HostConfigTest : public ::testing::TestWithParam<HostConfigRow> {
 protected:
  void SetUp() override {
    writeFileWithMode(dir.file("token"), "tok-3f9a27c1", 0600);
    writeFileWithMode(dir.file("app-token"), "tok-3f9a27c1", 0600);
    app.emplace(std::vector<std::string>{MCPB_DEMO_APP_PATH, "--token-file", dir.file("app-token"), dir.file("app.sock")},
                EnvVars{});
    ASSERT_TRUE(app->waitForStderr("listening on")) << app->stderrText();
  }

  EnvVars paths() const {
    return {{"bridge", MCPB_BRIDGE_PATH},
            {"bindir", std::filesystem::path(MCPB_BRIDGE_PATH).parent_path().string()},
            {"check", MCPB_CHECK_PATH},
            {"sock", dir.file("app.sock")},
            {"token", dir.file("token")},
            {"dir", dir.path()},
            {"file", dir.file(GetParam().path)}};
  }

  TempDir dir;
  std::optional<Child> app;
};

TEST_P(HostConfigTest, ChecksTheEntryAsTheHostStartsIt) {
  const HostConfigRow& row = GetParam();
  const EnvVars values = paths();
  const std::string file = dir.file(row.path);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  if (!row.file.empty()) writeFileWithMode(file, fill(row.file, values), 0600);
  for (const auto& [path, text] : row.programs) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(path)).parent_path());
    writeFileWithMode(dir.file(path), fill(text, values), 0755);
  }
  std::vector<std::string> args{"--host-config", file};
  args.insert(args.end(), row.args.begin(), row.args.end());
  EnvVars env = row.env;
  env.emplace_back("HOME", dir.path());
  for (auto& [name, value] : env) value = fill(value, values);

  auto finished = run(MCPB_CHECK_PATH, args, env);
  ASSERT_TRUE(finished) << "the check did not end";
  ASSERT_TRUE(finished->exited) << *finished;
  EXPECT_EQ(finished->code, row.exitCode) << *finished;
  for (const std::string& line : row.lines) EXPECT_TRUE(hasLineMatching(finished->out, fillPattern(line, values)));
  const std::regex reportLine(kReportLine);
  for (const std::string& line : linesOf(finished->out)) EXPECT_TRUE(std::regex_match(line, reportLine)) << line;
  EXPECT_EQ(finished->out.find("tok-3f9a27c1"), std::string::npos) << "the token was printed";
  EXPECT_EQ(finished->err, "");
}

// The entry most rows start from, in Claude Desktop's and Cursor's shape.
std::string claudeFile(std::string_view entryFields) {
  return R"({ "mcpServers": { "velmarin": { )" + std::string(entryFields) + " } } }";
}
const std::string kGoodEnv = R"("env": { "VELMARIN_SOCKET_PATH": "{sock}", "VELMARIN_TOKEN_PATH": "{token}" })";
const std::string kGoodEntry = R"("command": "{bridge}", )" + kGoodEnv;

const std::string kEntryOk = R"(ok   entry "velmarin" of "mcpServers" \(Claude Desktop\))";
const std::string kCommandOk = R"(ok   command "{bridge}" is mcp-bridge )" MCPB_PROJECT_VERSION;
const std::string kAllPassed = R"(All steps passed\.)";
const std::string kUseBridgeHere = R"(     -> set "command" to the mcp-bridge next to this check: "{bridge}")";
const std::string kOneProblem = R"(1 problem found: .*)";

INSTANTIATE_TEST_SUITE_P(
    HostConfig, HostConfigTest,
    ::testing::Values(
        HostConfigRow{.name = "ClaudeOrCursor",
                      .file = claudeFile(kGoodEntry),
                      .lines = {kEntryOk, kCommandOk, R"(ok   VELMARIN_SOCKET_PATH is set: "{sock}")",
                                R"(ok   tools/list: the app offers [1-9]\d* tools)", kAllPassed}},
        // Among other servers, the one that runs mcp-bridge is found by its command.
        HostConfigRow{.name = "FindsTheBridgeAmongOtherServers",
                      .file = R"({ "mcpServers": { "files": { "command": "npx", "args": ["-y", "server-files"] },
                                   "velmarin-dev": { )" + kGoodEntry + R"( } } })",
                      .lines = {R"(ok   entry "velmarin-dev" of "mcpServers" .*)", kCommandOk, kAllPassed}},
        HostConfigRow{.name = "VsCodeWithCommentsAndTrailingCommas",
                      .file = R"(// VS Code's user mcp.json
{
  "servers": {
    /* the Velmarin app */
    "velmarin": {
      "type": "stdio",
      "command": "{bridge}", // installed by hand
      "env": { "VELMARIN_SOCKET_PATH": "{sock}", "VELMARIN_TOKEN_PATH": "{token}", },
    },
  },
}
)",
                      .lines = {R"(ok   entry "velmarin" of "servers" \(VS Code\))",
                                R"(ok   "type" is "stdio": .*)", kCommandOk, kAllPassed}},
        HostConfigRow{.name = "VsCodeOfAnotherType",
                      .file = R"({ "servers": { "velmarin": { "type": "http", )" + kGoodEntry + " } } }",
                      .exitCode = 1,
                      .lines = {R"(FAIL "type" is "http": mcp-bridge is a local \(stdio\) server)",
                                R"(     -> set "type" to "stdio")", kOneProblem}},
        HostConfigRow{.name = "ArgumentsAreIgnoredAndSaidSo",
                      .file = claudeFile(R"("command": "{bridge}", "args": ["--verbose", "serve"], )" + kGoodEnv),
                      .lines = {R"(ok   "args" \["--verbose", "serve"\]: ignored, mcp-bridge takes no arguments)",
                                kAllPassed}},
        // The host passes "~" on as it is: an error here, however this shell would read it.
        HostConfigRow{.name = "TildeInAValueIsAnError",
                      .file = claudeFile(R"("command": "{bridge}", "env": { "VELMARIN_SOCKET_PATH": "{sock}",
                                            "VELMARIN_TOKEN_PATH": "~/token" })"),
                      .exitCode = 1,
                      .lines = {R"(FAIL VELMARIN_TOKEN_PATH starts with "~", which hosts do not expand: .*)",
                                R"(     -> set VELMARIN_TOKEN_PATH to the path in full: "{token}")"}},
        HostConfigRow{.name = "HomeVariableInAValueIsAnError",
                      .file = claudeFile(R"("command": "{bridge}", "env": { "VELMARIN_SOCKET_PATH": "$HOME/app.sock",
                                            "VELMARIN_TOKEN_PATH": "{token}" })"),
                      .exitCode = 1,
                      .lines = {R"(FAIL VELMARIN_SOCKET_PATH holds \$HOME, which hosts do not expand)",
                                R"(     -> set VELMARIN_SOCKET_PATH to the path in full: "{sock}")"}},
        HostConfigRow{.name = "WrongCommandPath",
                      .file = claudeFile(R"("command": "{dir}/bin/mcp-bridge", )" + kGoodEnv),
                      .exitCode = 1,
                      .lines = {R"(FAIL command "{dir}/bin/mcp-bridge" not found: the host reports "spawn {dir}/bin/mcp-bridge ENOENT")",
                                kUseBridgeHere, R"(ok   tools/list: .*)", kOneProblem}},
        HostConfigRow{.name = "CommandWithATrailingSpace",
                      .file = claudeFile(R"("command": "{bridge} ", )" + kGoodEnv),
                      .exitCode = 1,
                      .lines = {R"(FAIL command "{bridge} " not found: .*)",
                                R"(     -> remove the space at the end of "command": "{bridge}")"}},
        // A bare name is looked for in the host's PATH, which the check can only guess at.
        HostConfigRow{.name = "BareCommandNameIsLookedUpInThePath",
                      .file = claudeFile(R"("command": "mcp-bridge", )" + kGoodEnv),
                      .lines = {R"(WARN "command" "mcp-bridge" names no folder: the host looks for it in its own PATH, .*)",
                                R"(     -> set "command" to the path in full: "{bridge}")", kCommandOk,
                                R"(All steps passed, with 1 warning\.)"},
                      .env = {{"PATH", "{bindir}"}}},
        HostConfigRow{.name = "CommandThatIsNotABridge",
                      .file = claudeFile(R"("command": "{check}", )" + kGoodEnv),
                      .args = {"velmarin"},
                      .exitCode = 1,
                      .lines = {R"(FAIL command "{check}" is not an mcp-bridge: it holds no mcp-bridge version mark)",
                                kUseBridgeHere}},
        HostConfigRow{.name = "CommandThatIsAFolder",
                      .file = claudeFile(R"("command": "{dir}", )" + kGoodEnv),
                      .args = {"velmarin"},
                      .exitCode = 1,
                      .lines = {R"(FAIL command "{dir}" is a folder, not a program)"}},
        // The bridge sees the entry's variables, never this shell's.
        HostConfigRow{.name = "VariablesComeFromTheEntryOnly",
                      .file = claudeFile(R"("command": "{bridge}", "env": { "VELMARIN_SOCKET_PATH": "{sock}" })"),
                      .exitCode = 1,
                      .lines = {R"(FAIL VELMARIN_TOKEN_PATH is not set)"},
                      .env = {{"VELMARIN_TOKEN_PATH", "{token}"}}},
        HostConfigRow{.name = "OptionalVariables",
                      .file = claudeFile(R"("command": "{bridge}", "env": { "VELMARIN_SOCKET_PATH": "{sock}",
                                            "VELMARIN_TOKEN_PATH": "{token}", "VELMARIN_BRIDGE_CONNECT": "on-demand",
                                            "VELMARIN_BRIDGE_LOG": "DEBUG", "VELMARIN_SOCKET": "x", "VELMARIN_PORT": 1 })"),
                      .exitCode = 1,
                      .lines = {R"(ok   VELMARIN_BRIDGE_CONNECT=on-demand: the bridge starts without the app .*)",
                                R"(WARN VELMARIN_BRIDGE_LOG is "DEBUG", which the bridge ignores)",
                                R"(     -> set it to "debug", or leave it out)",
                                R"(WARN "env" sets "VELMARIN_SOCKET", which mcp-bridge does not read)",
                                R"(FAIL "env" value of "VELMARIN_PORT" is a number, not a string)"}},
        HostConfigRow{.name = "NamedEntryMissing",
                      .file = claudeFile(kGoodEntry),
                      .args = {"velmarine"},
                      .exitCode = 1,
                      .lines = {R"(FAIL "{file}" has no entry named "velmarine"; its entries: "velmarin")",
                                R"(     -> name the entry to check: mcp-bridge-check --host-config '{file}' NAME)",
                                kOneProblem}},
        HostConfigRow{.name = "NoEntryRunsTheBridge",
                      .file = R"({ "mcpServers": { "files": { "command": "npx" } } })",
                      .exitCode = 1,
                      .lines = {R"(FAIL no entry of "{file}" runs a command named mcp-bridge; its entries: "files")"}},
        HostConfigRow{.name = "TwoEntriesRunTheBridge",
                      .file = R"({ "mcpServers": { "a": { )" + kGoodEntry + R"( }, "b": { )" + kGoodEntry + " } } }",
                      .exitCode = 1,
                      .lines = {R"(FAIL 2 entries of "{file}" run mcp-bridge: "a", "b")"}},
        HostConfigRow{.name = "NoTableOfTheHost",
                      .file = R"({ "servers-of-mine": {} })",
                      .exitCode = 1,
                      .lines = {R"(FAIL "{file}" holds no "mcpServers" object, where Claude Desktop keeps its servers)",
                                R"(     -> is it the host's configuration .*: --host claude, cursor, vscode, claude-code, zed, windsurf)"}},
        HostConfigRow{.name = "BadJsonSaysWhere",
                      .file = "{\n  \"mcpServers\": {\n    \"velmarin\": { \"command\": \"x\" }\n    \"other\": {}\n  }\n}\n",
                      .exitCode = 1,
                      .lines = {R"(FAIL "{file}" is not valid JSON at line 4, column 5: unexpected character '"', expected ',' or '\}' after an object member)",
                                kOneProblem}},
        HostConfigRow{.name = "FileMissing",
                      .file = "",
                      .exitCode = 1,
                      .lines = {R"(FAIL cannot read "{file}": No such file or directory)", kOneProblem}}),
    [](const auto& row) { return row.param.name; });

// ---- each host's own file, read by that host's rules ----------------------------------------

// The lines every row that reaches the app and passes ends with.
const std::string kAppAnswers = R"(ok   tools/list: the app offers [1-9]\d* tools)";
const std::string kFileIsRead = R"(ok   "{file}" read as {host} reads it \(by its file's name\))";

std::string fileReadAs(std::string_view host) { return fill(kFileIsRead, {{"host", std::string(host)}}); }

// One row per host and form: the file as that host keeps it, what the host does with it,
// and what the check says. HOME is the scratch folder, so "{dir}/app.sock" is "{sock}".
INSTANTIATE_TEST_SUITE_P(
    HostFiles, HostConfigTest,
    ::testing::Values(
        HostConfigRow{.name = "ClaudeDesktopComment",
                      .file = "{\n  // Velmarin\n  \"mcpServers\": { \"velmarin\": { " + kGoodEntry + " } }\n}\n",
                      .path = "Claude/claude_desktop_config.json",
                      .hostVerdict = "refuses the whole file: JSON.parse fails",
                      .exitCode = 1,
                      .lines = {fileReadAs("Claude Desktop"),
                                R"(FAIL "{file}" has a comment at line 2, column 3: Claude Desktop reads strict JSON and refuses the whole file)",
                                kAppAnswers, kOneProblem}},
        HostConfigRow{.name = "ClaudeDesktopTrailingComma",
                      .file = R"({ "mcpServers": { "velmarin": { )" + kGoodEntry + " }, } }",
                      .path = "Claude/claude_desktop_config.json",
                      .hostVerdict = "refuses the whole file",
                      .exitCode = 1,
                      .lines = {R"(FAIL "{file}" has a trailing comma at line 1, column \d+: Claude Desktop reads strict JSON .*)",
                                kOneProblem}},
        HostConfigRow{.name = "ClaudeDesktopByteOrderMark",
                      .file = "\xEF\xBB\xBF" + claudeFile(kGoodEntry),
                      .path = "Claude/claude_desktop_config.json",
                      .hostVerdict = "refuses the whole file",
                      .exitCode = 1,
                      .lines = {R"(FAIL "{file}" has a byte-order mark at line 1, column 1: .*)", kOneProblem}},
        HostConfigRow{.name = "ClaudeDesktopExpandsNothing",
                      .file = claudeFile(R"("command": "{bridge}", "env": { "VELMARIN_SOCKET_PATH": "${env:HOME}/app.sock",
                                            "VELMARIN_TOKEN_PATH": "{token}" })"),
                      .path = "Claude/claude_desktop_config.json",
                      .hostVerdict = "starts the bridge with the text as written: no socket there",
                      .exitCode = 1,
                      .lines = {R"(FAIL VELMARIN_SOCKET_PATH holds "\$\{env:HOME\}", which Claude Desktop does not expand)"}},
        HostConfigRow{.name = "CursorVariables",
                      .file = R"({ "mcpServers": { "velmarin": { "command": "{bridge}", "env": {
                                   "VELMARIN_SOCKET_PATH": "${userHome}/app.sock", "VELMARIN_TOKEN_PATH": "${env:TOKEN_FILE}" } } } })",
                      .path = ".cursor/mcp.json",
                      .hostVerdict = "expands both and starts the bridge",
                      .lines = {fileReadAs("Cursor"), R"(ok   entry "velmarin" of "mcpServers" \(Cursor\))",
                                R"(ok   VELMARIN_SOCKET_PATH "\$\{userHome\}/app\.sock" is "{sock}" as Cursor expands it \(from this check's environment\))",
                                R"(ok   VELMARIN_TOKEN_PATH "\$\{env:TOKEN_FILE\}" is "{token}" as Cursor expands it .*)",
                                R"(ok   VELMARIN_SOCKET_PATH is set: "{sock}")", kAppAnswers, kAllPassed},
                      .env = {{"TOKEN_FILE", "{token}"}}},
        HostConfigRow{.name = "CursorDisabled",
                      .file = R"({ "mcpServers": { "velmarin": { "disabled": true, )" + kGoodEntry + " } } }",
                      .path = ".cursor/mcp.json",
                      .hostVerdict = "lists the entry, never starts it",
                      .exitCode = 1,
                      .lines = {R"(FAIL the entry is switched off \("disabled": true\): Cursor does not start it)",
                                R"(     -> remove "disabled", or set it to false)", kOneProblem}},
        HostConfigRow{.name = "CursorComment",
                      .file = "// mine\n" + claudeFile(kGoodEntry),
                      .path = ".cursor/mcp.json",
                      .hostVerdict = "not documented",
                      .lines = {R"(WARN "{file}" has a comment at line 1, column 1: Cursor's documentation does not say that it reads them)",
                                R"(All steps passed, with 1 warning\.)"}},
        HostConfigRow{.name = "CursorWorkspaceFolder",
                      .file = R"({ "mcpServers": { "velmarin": { "command": "{bridge}", "env": {
                                   "VELMARIN_SOCKET_PATH": "${workspaceFolder}/app.sock", "VELMARIN_TOKEN_PATH": "{token}" } } } })",
                      .path = ".cursor/mcp.json",
                      .hostVerdict = "expands it to the folder open in Cursor",
                      .lines = {R"(WARN VELMARIN_SOCKET_PATH holds "\$\{workspaceFolder\}", which this check cannot know: it depends on the folder open in Cursor)",
                                R"(skip the token file, the socket and the app: VELMARIN_SOCKET_PATH cannot be known here \(see above\))",
                                R"(All steps passed, with 1 warning\.)"}},
        HostConfigRow{.name = "VsCodeInput",
                      .file = R"({ "inputs": [ { "type": "promptString", "id": "token-file", "description": "Token file" } ],
                                   "servers": { "velmarin": { "type": "stdio", "command": "{bridge}", "env": {
                                   "VELMARIN_SOCKET_PATH": "{sock}", "VELMARIN_TOKEN_PATH": "${input:token-file}" } } } })",
                      .path = ".vscode/mcp.json",
                      .hostVerdict = "asks for the value when it starts the server",
                      .lines = {fileReadAs("VS Code"),
                                R"(WARN VELMARIN_TOKEN_PATH holds "\$\{input:token-file\}", which this check cannot know: VS Code asks for it when it starts the server)",
                                R"(     -> check the set-up with the value the host will use: VELMARIN_TOKEN_PATH=\.\.\. mcp-bridge-check)",
                                R"(skip the token file, the socket and the app: .*)"}},
        HostConfigRow{.name = "VsCodeHomeAndEnvironment",
                      .file = R"({
  // user mcp.json
  "servers": { "velmarin": { "type": "stdio", "command": "{bridge}", "env": {
    "VELMARIN_SOCKET_PATH": "${userHome}/app.sock", "VELMARIN_TOKEN_PATH": "${env:HOME}/token", }, }, },
})",
                      .path = "Code/User/mcp.json",
                      .hostVerdict = "expands both, reads the comments",
                      .lines = {fileReadAs("VS Code"), R"(ok   VELMARIN_TOKEN_PATH is set: "{token}")", kAppAnswers,
                                kAllPassed}},
        HostConfigRow{.name = "VsCodeOlderSettings",
                      .file = R"({ "editor.fontSize": 13, // and the servers:
                                   "mcp": { "servers": { "velmarin": { "type": "stdio", )" + kGoodEntry + " } } } }",
                      .path = ".vscode/settings.json",
                      .hostVerdict = "starts the bridge",
                      .lines = {R"(ok   entry "velmarin" of "mcp\.servers" \(VS Code\))", kAppAnswers, kAllPassed}},
        HostConfigRow{.name = "ClaudeCodeVariables",
                      .file = R"({ "mcpServers": { "velmarin": { "command": "{bridge}", "env": {
                                   "VELMARIN_SOCKET_PATH": "${HOME}/app.sock", "VELMARIN_TOKEN_PATH": "${NO_SUCH_VARIABLE:-{token}}" } } } })",
                      .path = "project/.mcp.json",
                      .hostVerdict = "expands ${HOME} and the default",
                      .lines = {fileReadAs("Claude Code"),
                                R"(ok   VELMARIN_TOKEN_PATH "\$\{NO_SUCH_VARIABLE:-{token}\}" is "{token}" as Claude Code expands it .*)",
                                kAppAnswers, kAllPassed}},
        HostConfigRow{.name = "ClaudeCodeLeavesABareDollar",
                      .file = R"({ "mcpServers": { "velmarin": { "command": "{bridge}", "env": {
                                   "VELMARIN_SOCKET_PATH": "$HOME/app.sock", "VELMARIN_TOKEN_PATH": "{token}" } } } })",
                      .path = "project/.mcp.json",
                      .hostVerdict = "passes $HOME on as written",
                      .exitCode = 1,
                      .lines = {R"(FAIL VELMARIN_SOCKET_PATH holds \$HOME, which hosts do not expand)"}},
        HostConfigRow{.name = "ClaudeCodeLocalScope",
                      .file = R"({ "numStartups": 3, "mcpServers": { "files": { "command": "npx" } },
                                   "projects": { "/home/you/work": { "mcpServers": { "velmarin": { )" + kGoodEntry + " } } } } }",
                      .path = ".claude.json",
                      .hostVerdict = "starts it in /home/you/work",
                      .lines = {R"(ok   entry "velmarin" of projects\["/home/you/work"\]\.mcpServers \(Claude Code\))",
                                kAppAnswers, kAllPassed}},
        HostConfigRow{.name = "ZedContextServers",
                      .file = R"({ "theme": "One Dark", // mine
                                   "context_servers": { "velmarin": { "source": "custom", )" + kGoodEntry + R"(, }, }, })",
                      .path = "zed/settings.json",
                      .hostVerdict = "starts the bridge",
                      .lines = {fileReadAs("Zed"), R"(ok   entry "velmarin" of "context_servers" \(Zed\))", kAppAnswers,
                                kAllPassed}},
        HostConfigRow{.name = "ZedOlderFormSwitchedOff",
                      .file = R"({ "context_servers": { "velmarin": { "enabled": false, "settings": {},
                                   "command": { "path": "{bridge}", "args": [], )" + kGoodEnv + " } } } }",
                      .path = "zed/settings.json",
                      .hostVerdict = "never starts it",
                      .exitCode = 1,
                      .lines = {R"(FAIL the entry is switched off \("enabled": false\): Zed does not start it)",
                                kCommandOk, kAppAnswers, kOneProblem}},
        HostConfigRow{.name = "WindsurfEnvironment",
                      .file = R"({ "mcpServers": { "velmarin": { "command": "{bridge}", "disabled": false, "env": {
                                   "VELMARIN_SOCKET_PATH": "${env:SOCKET}", "VELMARIN_TOKEN_PATH": "{token}" } } } })",
                      .path = ".codeium/windsurf/mcp_config.json",
                      .hostVerdict = "expands it and starts the bridge",
                      .lines = {fileReadAs("Windsurf"), R"(ok   entry "velmarin" of "mcpServers" \(Windsurf\))",
                                kAppAnswers, kAllPassed},
                      .env = {{"SOCKET", "{sock}"}}},
        // JSON.parse keeps the last value of a name given twice: the host runs /usr/bin/true.
        HostConfigRow{.name = "WindsurfSameNameTwice",
                      .file = R"({ "mcpServers": { "velmarin": { )" + kGoodEntry +
                              R"( }, "velmarin": { "command": "/usr/bin/true" } } })",
                      .path = ".codeium/windsurf/mcp_config.json",
                      .hostVerdict = "starts /usr/bin/true",
                      .exitCode = 1,
                      .lines = {R"(FAIL no entry of "{file}" runs a command named mcp-bridge; its entries: "velmarin" \(named 2 times: the host uses the last\))"}},
        HostConfigRow{.name = "SameNameTwiceTheLastIsChecked",
                      .file = R"({ "mcpServers": { "velmarin": { "command": "/usr/bin/true" }, "velmarin": { )" +
                              kGoodEntry + " } } }",
                      .path = ".cursor/mcp.json",
                      .hostVerdict = "starts the bridge",
                      .lines = {R"(WARN "mcpServers" names "velmarin" 2 times: Cursor uses the last one, which is the one checked)",
                                kCommandOk, kAppAnswers, R"(All steps passed, with 1 warning\.)"}},
        HostConfigRow{.name = "HostOptionWhereTheNameDoesNotTell",
                      .file = R"({ "mcpServers": { "velmarin": { "command": "{bridge}", "env": {
                                   "VELMARIN_SOCKET_PATH": "${env:SOCKET}", "VELMARIN_TOKEN_PATH": "{token}" } } } })",
                      .hostVerdict = "Windsurf expands it",
                      .args = {"--host", "windsurf"},
                      .lines = {R"(ok   "{file}" read as Windsurf reads it \(as --host says\))", kAppAnswers, kAllPassed},
                      .env = {{"SOCKET", "{sock}"}}},
        HostConfigRow{.name = "WithoutTheHostTheStrictestRules",
                      .file = "// which host?\n" + claudeFile(kGoodEntry),
                      .exitCode = 1,
                      .lines = {R"(ok   "{file}": its name does not say which host reads it; read by the strictest rules, Claude Desktop's \(--host .* names another\))",
                                R"(FAIL "{file}" has a comment at line 1, column 1: Claude Desktop .*)"}},
        HostConfigRow{.name = "NulInAValue",
                      .file = claudeFile(R"("command": "{bridge}", "env": { "VELMARIN_SOCKET_PATH": "{sock}\u0000.old",
                                            "VELMARIN_TOKEN_PATH": "{token}" })"),
                      .hostVerdict = "Node-based hosts refuse to start the entry",
                      .exitCode = 1,
                      .lines = {R"(FAIL VELMARIN_SOCKET_PATH "{sock}\\u0000\.old" holds U\+0000 \(a NUL character\): the host refuses to start the entry, .*)",
                                R"(skip the token file, the socket and the app: VELMARIN_SOCKET_PATH cannot be known here \(see above\))"}},
        HostConfigRow{.name = "NulInTheCommand",
                      .file = claudeFile(R"("command": "{bridge}\u0000", )" + kGoodEnv),
                      .args = {"velmarin"},
                      .exitCode = 1,
                      .lines = {R"(FAIL "command" "{bridge}\\u0000" holds U\+0000 .*)", kAppAnswers, kOneProblem}},
        // Nix wraps its programs in scripts of the same name.
        HostConfigRow{.name = "WrapperScript",
                      .file = claudeFile(R"("command": "{dir}/bin/mcp-bridge", )" + kGoodEnv),
                      .hostVerdict = "starts the script, which starts the bridge",
                      .programs = {{"bin/mcp-bridge", "#!/bin/sh\nexec '{bridge}' \"$@\"\n"}},
                      .lines = {R"(WARN command "{dir}/bin/mcp-bridge" is a script: the check cannot see whether it starts an mcp-bridge)",
                                R"(     -> nothing to change if the script runs mcp-bridge; the steps below test the set-up)",
                                kAppAnswers, R"(All steps passed, with 1 warning\.)"}}),
    [](const auto& row) { return row.param.name; });

// A bridge installed with mode 0711 can be run but not read: the check says what it could
// not see, and never advises the path it was given. Root reads any file, so only another
// user can see this.
TEST(HostConfigCommand, ExecuteOnlyBridgeGetsAWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of any mode";
  TempDir dir;
  writeFileWithMode(dir.file("token"), "tok-3f9a27c1", 0600);
  Child app({MCPB_DEMO_APP_PATH, "--token-file", dir.file("token"), dir.file("app.sock")}, {});
  ASSERT_TRUE(app.waitForStderr("listening on")) << app.stderrText();
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::copy_file(MCPB_BRIDGE_PATH, dir.file("bin/mcp-bridge"));
  // What 0711 is to everyone but the owner, 0111 is to the owner too.
  ::chmod(dir.file("bin/mcp-bridge").c_str(), 0111);
  writeFileWithMode(dir.file("host.json"),
                    fill(claudeFile(R"("command": "{dir}/bin/mcp-bridge", )" + kGoodEnv),
                         {{"dir", dir.path()}, {"sock", dir.file("app.sock")}, {"token", dir.file("token")}}),
                    0600);
  auto finished = run(MCPB_CHECK_PATH, {"--host-config", dir.file("host.json")}, {});
  ASSERT_TRUE(finished && finished->exited);
  EXPECT_EQ(finished->code, 0) << *finished;
  EXPECT_TRUE(hasLineMatching(
      finished->out,
      fillPattern(R"(WARN command "{dir}/bin/mcp-bridge" may be run but not read by this user: the check cannot tell whether it is an mcp-bridge, or which version)",
                  {{"dir", dir.path()}})));
  EXPECT_EQ(finished->out.find("set \"command\""), std::string::npos) << finished->out;
}

// ---- --print-config: a host's entry, ready to paste ------------------------------------------

struct PrintRow {
  std::string host;
  std::string table;  // the key that holds the servers
  bool hasType;       // "type": "stdio"
};

class PrintConfigTest : public ::testing::TestWithParam<PrintRow> {};

// The raw value of `key` in the object `raw`, which must hold it.
std::string_view member(std::string_view raw, std::string_view key) {
  auto members = json::objectMembers(raw);
  EXPECT_TRUE(members) << raw;
  if (!members) return {};
  for (const json::Member& m : *members) {
    if (m.key == key) return m.value;
  }
  ADD_FAILURE() << "no \"" << key << "\" in " << raw;
  return {};
}

std::string text(std::string_view raw) {
  EXPECT_EQ(json::kindOf(raw), json::Kind::String) << raw;
  return json::decodeString(raw);
}

// The output is JSON of the host's shape, with this build's mcp-bridge and the variables'
// values; the check takes it as a host's file and passes.
TEST_P(PrintConfigTest, PrintsTheHostsEntryWhichTheCheckPasses) {
  const PrintRow& row = GetParam();
  TempDir dir;
  writeFileWithMode(dir.file("token"), "tok-3f9a27c1", 0600);
  const std::string socket = dir.file("app.sock");
  Child app({MCPB_DEMO_APP_PATH, "--token-file", dir.file("token"), socket}, {});
  ASSERT_TRUE(app.waitForStderr("listening on")) << app.stderrText();
  const EnvVars env = {{"VELMARIN_SOCKET_PATH", socket},
                       {"VELMARIN_TOKEN_PATH", dir.file("token")},
                       {"VELMARIN_BRIDGE_CONNECT", "on-demand"}};

  auto printed = run(MCPB_CHECK_PATH, {"--print-config", row.host}, env);
  ASSERT_TRUE(printed && printed->exited && printed->code == 0) << *printed;
  EXPECT_EQ(printed->err, "");
  auto document = json::parse(printed->out);
  ASSERT_TRUE(document) << document.error().message() << "\n" << printed->out;
  ASSERT_EQ(document->members.size(), 1u) << printed->out;
  EXPECT_EQ(document->members[0].key, row.table);
  const std::string_view entry = member(document->members[0].value, "velmarin");
  EXPECT_EQ(text(member(entry, "command")), std::filesystem::canonical(MCPB_BRIDGE_PATH).string());
  if (row.hasType) {
    EXPECT_EQ(text(member(entry, "type")), "stdio");
  }
  const std::string_view variables = member(entry, "env");
  for (const auto& [name, value] : env) EXPECT_EQ(text(member(variables, name)), value) << name;

  writeFileWithMode(dir.file("host.json"), printed->out, 0600);
  auto checked = run(MCPB_CHECK_PATH, {"--host-config", dir.file("host.json")}, {});
  ASSERT_TRUE(checked && checked->exited);
  EXPECT_EQ(checked->code, 0) << *checked;
}

// Without the variables: placeholders that no host could take for a path, and a word on
// standard error; still JSON.
TEST_P(PrintConfigTest, PlaceholdersWithoutTheVariables) {
  auto printed = run(MCPB_CHECK_PATH, {"--print-config", GetParam().host}, {});
  ASSERT_TRUE(printed && printed->exited && printed->code == 0) << *printed;
  auto document = json::parse(printed->out);
  ASSERT_TRUE(document) << document.error().message() << "\n" << printed->out;
  const std::string_view variables = member(member(member(document->value, GetParam().table), "velmarin"), "env");
  EXPECT_EQ(text(member(variables, "VELMARIN_SOCKET_PATH")), "FULL PATH OF THE VELMARIN APP'S SOCKET");
  EXPECT_EQ(text(member(variables, "VELMARIN_TOKEN_PATH")), "FULL PATH OF THE VELMARIN APP'S TOKEN FILE");
  EXPECT_EQ(printed->err,
            "mcp-bridge-check: replace the values in capitals with the full paths your Velmarin app shows\n");
}

INSTANTIATE_TEST_SUITE_P(PrintConfig, PrintConfigTest,
                         ::testing::Values(PrintRow{"claude", "mcpServers", false},
                                           PrintRow{"cursor", "mcpServers", false},
                                           PrintRow{"vscode", "servers", true}),
                         [](const auto& row) { return row.param.host; });

// A healthy app answers at once, so the check ends at once: with every time limit long, a
// run that waited for any of them would take ten seconds.
TEST(CheckRunTime, EndsWithItsLastStepRatherThanAtATimeLimit) {
  TempDir dir;
  const std::string token = dir.file("token");
  writeFileWithMode(token, "tok-3f9a27c1", 0600);
  writeFileWithMode(dir.file("app-token"), "tok-3f9a27c1", 0600);
  const std::string socket = dir.file("app.sock");
  Child app({MCPB_DEMO_APP_PATH, "--token-file", dir.file("app-token"), socket}, {});
  ASSERT_TRUE(app.waitForStderr("listening on")) << app.stderrText();

  const auto start = Clock::now();
  auto finished = run(MCPB_CHECK_TESTING_PATH, {},
                      {{"VELMARIN_SOCKET_PATH", socket},
                       {"VELMARIN_TOKEN_PATH", token},
                       {"MCPB_TESTING_LIMITS", "dial=10000 ping=10000 other=10000"}});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(finished && finished->exited);
  ASSERT_EQ(finished->code, 0) << *finished;
  EXPECT_LT(took, 5s) << "the check waited for a time limit";
}

// ---- the check against the fake app --------------------------------------------------------

// What the app does that the check must word, and the lines it must write for it.
struct FakeAppRow {
  std::string name;
  std::function<bool(testsupport::FakeApp& app)> prepare;  // false: this system cannot do it
  int exitCode = 1;
  std::vector<std::string> lines;  // as in CheckRow, with {sock} and {token}
};

void PrintTo(const FakeAppRow& row, std::ostream* os) { *os << row.name; }

class CheckAgainstFakeAppTest : public ::testing::TestWithParam<FakeAppRow> {};

TEST_P(CheckAgainstFakeAppTest, ReportsWhatTheAppDidAndNeverTheToken) {
  const FakeAppRow& row = GetParam();
  TempDir dir;
  const std::string token = dir.file("token");
  // A `/` and a character past ASCII, which encoders escape: the token's every form differs.
  const std::string secret = "tok/3f9a\xC3\xA9-27c1b";
  writeFileWithMode(token, secret + "\n", 0600);
  testsupport::FakeApp app(dir.file("app.sock"));
  if (!row.prepare(app)) GTEST_SKIP() << "this system cannot make the app do this";

  auto finished = run(MCPB_CHECK_PATH, {}, {{"VELMARIN_SOCKET_PATH", app.socketPath()}, {"VELMARIN_TOKEN_PATH", token}});
  ASSERT_TRUE(finished) << "the check did not end";
  ASSERT_TRUE(finished->exited) << *finished;
  EXPECT_EQ(finished->code, row.exitCode) << *finished;
  const EnvVars paths = {{"sock", app.socketPath()}, {"token", token}};
  for (const std::string& line : row.lines) EXPECT_TRUE(hasLineMatching(finished->out, fillPattern(line, paths)));
  EXPECT_EQ(finished->out.find(secret), std::string::npos) << "the token was printed";
  EXPECT_EQ(finished->err, "");
}

// While the check waits for the app's answer to bridge.ping, no copy of the token stays in
// its memory. Before, one stayed on its stack (see the bridge's own test in hardening_test).
TEST(CheckMemory, HoldsNoCopyOfTheTokenWhileItWaitsForThePing) {
  TempDir dir;
  const std::string token = "tok-7a1b2c3d4e5f60718293a4b5c6d7e8f97a1b2c3d4e5f60718293a4b5c6d7e8f9";
  writeFileWithMode(dir.file("token"), token + "\n", 0600);
  testsupport::FakeApp app(dir.file("app.sock"));  // reads, and never answers
  Child check({MCPB_CHECK_TESTING_PATH},
              {{"VELMARIN_SOCKET_PATH", app.socketPath()},
               {"VELMARIN_TOKEN_PATH", dir.file("token")},
               {"MCPB_TESTING_LIMITS", "ping=60000"}});
  auto ping = app.waitForRequest(0);
  ASSERT_TRUE(ping && ping->method == "bridge.ping") << app.describe();
  // The tail: a freed block's first bytes may hold the allocator's own links instead. The
  // line is wiped once it is written, and the app may read it in between: so the copy is
  // looked for until it is gone, and fails the test only when it stays.
  auto found = testsupport::findStayingInProcessMemory(
      check.pid(), std::string_view(token).substr(token.size() - 32), testsupport::kWait);
  if (!found) GTEST_SKIP() << "cannot read the check's memory (/proc/PID/mem, Linux only)";
  EXPECT_EQ(*found, "") << "a copy of the token stays while the check waits";
}

// The app's answer to bridge.ping: the token quoted in a line that is no reply, in a reply
// to nobody and in its error object.
std::function<bool(testsupport::FakeApp&)> quotingTheToken(std::string code, std::string message) {
  return [code, message](testsupport::FakeApp& app) {
    app.setAutoReply([code, message](const testsupport::AppRequest& r) {
      return testsupport::tokenQuotingReplies(r, code, message);
    });
    return true;
  };
}

// A full queue of connections: Linux tells it apart from an app that is not running, macOS
// refuses the dial for both.
#if defined(__APPLE__)
constexpr const char* kFullQueueAdvice =
    R"(     -> start the Velmarin app, or check VELMARIN_SOCKET_PATH; if the app is running, its queue of )"
    R"(connections is full \(macOS refuses a dial for either\): restart it)";
#else
constexpr const char* kFullQueueAdvice = R"(     -> the app is running but not accepting connections: restart it)";
#endif

INSTANTIATE_TEST_SUITE_P(
    CommandLine, CheckAgainstFakeAppTest,
    ::testing::Values(
        // The report users paste when the app refuses their token.
        FakeAppRow{.name = "RefusedTokenIsQuotedInTheMessage",
                   .prepare = quotingTheToken("VELMARIN_UNAUTHORIZED", "bad token $TOKEN"),
                   .lines = {R"(     Failed to parse bridge response: unexpected character 'o' at offset 1, expected 'true')",
                             R"(FAIL bridge\.ping failed: VELMARIN_UNAUTHORIZED: bad token \[token hidden\])",
                             R"(     -> point VELMARIN_TOKEN_PATH to the token file of this app)"}},
        FakeAppRow{.name = "EncodedTokenIsHidden",
                   .prepare = quotingTheToken("VELMARIN_UNAUTHORIZED",
                                              "json $JSON_TOKEN, percent $PERCENT_TOKEN, piece $PIECE_OF_TOKEN"),
                   .lines = {R"(FAIL bridge\.ping failed: VELMARIN_UNAUTHORIZED: json \[token hidden\], )"
                             R"(percent \[token hidden\], piece \[token hidden\])"}},
        // The app's words reach the terminal as the bridge's log shows them: no C1 control,
        // line separator or direction override is written raw.
        FakeAppRow{.name = "ControlsInTheAppsMessage",
                   .prepare = quotingTheToken("E_X", "bad\xC2\x85line\xE2\x80\xA8two \xE2\x80\xAEtxt.exe\\u001b[2J"),
                   .lines = {R"(FAIL bridge\.ping failed: E_X: bad\\u0085line\\u2028two \\u202etxt\.exe\\u001b\[2J)"}},
        FakeAppRow{.name = "TokenIsQuotedInTheCode",
                   .prepare = quotingTheToken("E_$TOKEN", "refused"),
                   .lines = {R"(FAIL bridge\.ping failed: E_\[token hidden\]: refused)",
                             R"(     -> the app refused the request: see the app's log, or report it to its developers)"}},
        // The app runs, but its queue of connections to accept is full.
        FakeAppRow{.name = "FullConnectionQueue",
                   .prepare = [](testsupport::FakeApp& app) { return app.fillConnectionQueue(); },
                   .lines = {R"(ok   socket found: "{sock}")", R"(FAIL cannot connect to the app: dial "{sock}": .+)",
                             kFullQueueAdvice}}),
    [](const auto& row) { return row.param.name; });

}  // namespace
