// Start-up: configuration from the environment and the token file, the first
// connection to the app, signals and the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness.hpp"

namespace integ {
namespace {

using integ::PrintTo;

// Replaces every "{name}" in `text` by its value.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "{" + name + "}";
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

class StartupTest : public ::testing::Test, public BridgeFixture {
 protected:
  std::vector<std::pair<std::string, std::string>> placeholders() const {
    return {{"sock", app.socketPath()}, {"token", tokenPath}, {"dir", dir.path()}};
  }
};

// A bad configuration is reported on one fatal line before anything else
// happens: no start lines, no connection to the app.
struct ConfigFailure {
  std::string name;
  std::optional<std::string> socketVar;     // value of VELMARIN_SOCKET_PATH, unset when empty optional
  std::optional<std::string> tokenVar;      // value of VELMARIN_TOKEN_PATH
  std::optional<std::string> tokenContent;  // replaces the token file; removes it when unset
  std::string message;                      // after "[mcp-bridge] ERROR: "
  std::vector<std::string> args;
};

class ConfigFailureTest : public StartupTest, public ::testing::WithParamInterface<ConfigFailure> {};

TEST_P(ConfigFailureTest, PrintsOnlyTheFatalLineAndExitsOne) {
  const ConfigFailure& c = GetParam();
  if (c.tokenContent) {
    writeFile(tokenPath, *c.tokenContent);
  } else {
    ::unlink(tokenPath.c_str());
  }
  BridgeOptions o;
  o.args = c.args;
  if (c.socketVar) o.env.emplace_back("VELMARIN_SOCKET_PATH", fill(*c.socketVar, placeholders()));
  if (c.tokenVar) o.env.emplace_back("VELMARIN_TOKEN_PATH", fill(*c.tokenVar, placeholders()));

  BridgeProcess bridge(o);
  ASSERT_TRUE(exitsWith(bridge, 1));
  EXPECT_EQ(bridge.stderrLines(),
            std::vector<std::string>{"[mcp-bridge] ERROR: " + fill(c.message, placeholders())});
  EXPECT_TRUE(bridge.stdoutLines().empty());
  EXPECT_EQ(app.acceptedCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, ConfigFailureTest,
    ::testing::Values(
        ConfigFailure{"NeitherVariable", std::nullopt, std::nullopt, "tok",
                      "VELMARIN_SOCKET_PATH environment variable is required", {}},
        ConfigFailure{"NeitherVariableWithArguments", std::nullopt, std::nullopt, "tok",
                      "VELMARIN_SOCKET_PATH environment variable is required", {"--help", "-v", "serve"}},
        ConfigFailure{"SocketPathEmptyTokenPathSet", "", "{token}", "tok",
                      "VELMARIN_SOCKET_PATH environment variable is required", {}},
        ConfigFailure{"TokenPathUnset", "{sock}", std::nullopt, "tok",
                      "VELMARIN_TOKEN_PATH environment variable is required", {}},
        ConfigFailure{"TokenPathEmpty", "{sock}", "", "tok", "VELMARIN_TOKEN_PATH environment variable is required",
                      {}},
        ConfigFailure{"TokenFileMissing", "{sock}", "{dir}/./missing-token", std::nullopt,
                      "Token file not found: {dir}/./missing-token", {}},
        ConfigFailure{"TokenFileMissingRelativePath", "{sock}", "no/such/dir/../token", std::nullopt,
                      "Token file not found: no/such/dir/../token", {}},
        // The path is the user's text: a line feed in it is escaped as in log lines, so that
        // it cannot start a line of its own.
        ConfigFailure{"TokenPathWithALineFeedStaysOneLine", "{sock}", "{dir}/to\nken\x1b[2J", std::nullopt,
                      "Token file not found: {dir}/to\\nken\\u001b[2J", {}},
        // So are a line separator, a C1 control and a bidirectional override, which a log
        // viewer could show as a break or as text in another order.
        ConfigFailure{"TokenPathWithUnicodeControlsStaysAsWritten", "{sock}",
                      "{dir}/to\xE2\x80\xA8" "ken\xC2\x85\xE2\x80\xAE" "exe.txt", std::nullopt,
                      "Token file not found: {dir}/to\\u2028ken\\u0085\\u202eexe.txt", {}},
        ConfigFailure{"TokenFileOfZeroBytes", "{sock}", "{token}", "", "Token file is empty", {}},
        ConfigFailure{"TokenFileOfAsciiWhiteSpace", "{sock}", "{token}", " \t\r\n\v\f \r\n", "Token file is empty", {}},
        // NBSP, NEL, LINE SEPARATOR and IDEOGRAPHIC SPACE are white space too.
        ConfigFailure{"TokenFileOfUnicodeWhiteSpace", "{sock}", "{token}", "\xC2\xA0\xC2\x85\xE2\x80\xA8\xE3\x80\x80\n",
                      "Token file is empty", {}}),
    [](const auto& row) { return row.param.name; });

TEST_F(StartupTest, TokenFileThatIsADirectoryGivesTheSystemError) {
  BridgeOptions o;
  o.env = {{"VELMARIN_SOCKET_PATH", app.socketPath()}, {"VELMARIN_TOKEN_PATH", dir.path()}};
  BridgeProcess bridge(o);
  ASSERT_TRUE(exitsWith(bridge, 1));
  auto err = bridge.stderrLines();
  ASSERT_EQ(err.size(), 1u) << ::testing::PrintToString(err);
  EXPECT_EQ(err[0].rfind("[mcp-bridge] ERROR: ", 0), 0u) << err[0];
  EXPECT_EQ(err[0].find("Token file"), std::string::npos) << err[0];
  // The system's error names the path and the reason.
  EXPECT_NE(err[0].find(dir.path()), std::string::npos) << err[0];
  EXPECT_NE(err[0].find(std::strerror(EISDIR)), std::string::npos) << err[0];
  EXPECT_EQ(app.acceptedCount(), 0);
}

// No app at the socket path: the two start lines, then the fatal connect line.
struct Unreachable {
  std::string name;
  std::function<void(const std::string& path)> prepare;
};

class UnreachableAppTest : public StartupTest, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(UnreachableAppTest, LogsStartLinesThenFatalConnectLine) {
  std::string path = dir.file("nobody.sock");
  GetParam().prepare(path);
  BridgeOptions o;
  o.env = {{"VELMARIN_SOCKET_PATH", path}, {"VELMARIN_TOKEN_PATH", tokenPath}};
  BridgeProcess bridge(o);
  ASSERT_TRUE(exitsWith(bridge, 1));
  auto err = bridge.stderrLines();
  ASSERT_EQ(err.size(), 3u) << ::testing::PrintToString(err);
  EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + 2), startLines(path));
  const std::string prefix = "[mcp-bridge] ERROR: Failed to connect to Velmarin app: ";
  EXPECT_EQ(err[2].rfind(prefix, 0), 0u) << err[2];
  EXPECT_GT(err[2].size(), prefix.size()) << "the connect error's own text is missing";
  EXPECT_TRUE(bridge.stdoutLines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Startup, UnreachableAppTest,
    ::testing::Values(Unreachable{"NothingAtThePath", [](const std::string&) {}},
                      Unreachable{"SocketFileWithoutListener",
                                  [](const std::string& path) {
                                    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                    sockaddr_un a{};
                                    a.sun_family = AF_UNIX;
                                    std::strcpy(a.sun_path, path.c_str());
                                    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                                    ::close(fd);
                                  }},
                      Unreachable{"RegularFile", [](const std::string& path) { writeFile(path, "x"); }}),
    [](const auto& row) { return row.param.name; });

class SignalTest : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, StopsServingWithStatusZeroAndNoErrorLine) {
  auto bridge = startBridge();
  // The signal handling is in place once the bridge dials the app.
  ASSERT_TRUE(app.waitConnections(1));
  bridge->signal(GetParam());
  ASSERT_TRUE(exitsWith(*bridge, 0));
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
  EXPECT_TRUE(bridge->stdoutLines().empty());
  EXPECT_TRUE(app.waitConnectionClosed(1));
}

INSTANTIATE_TEST_SUITE_P(Startup, SignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& row) { return std::string(row.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

TEST_F(StartupTest, CommandLineArgumentsChangeNothing) {
  app.autoReplyByMethod();
  auto bridge = startBridge({"--socket", dir.file("elsewhere.sock"), "--help", "-v"});
  ASSERT_TRUE(bridge->writeLine(mcpRequest("1", "initialize")));
  EXPECT_EQ(bridge->readLine(), mcpResult("1", kInitializeResult));
  ASSERT_TRUE(bridge->writeLine(mcpRequest("2", "ping")));
  EXPECT_EQ(bridge->readLine(), mcpResult("2", "{}"));
  bridge->closeStdin();
  ASSERT_TRUE(exitsWith(*bridge, 0));
  EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
}

}  // namespace
}  // namespace integ
