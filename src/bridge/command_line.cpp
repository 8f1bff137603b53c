#include "bridge/command_line.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "bridge/socket_path.hpp"

namespace bridge {

namespace {

// The one place that knows where the version comes from: CMake's project(... VERSION),
// passed in by src/bridge/CMakeLists.txt.
constexpr std::string_view kVersion = MCPB_VERSION;

constexpr std::string_view kUsageLine = "Usage: mcp-bridge [--check | --version | --help]";

// The command a known option names; nullopt for anything else.
std::optional<Command> commandOfOption(std::string_view arg) {
  if (arg == "--help" || arg == "-h") return Command::Help;
  if (arg == "--version") return Command::Version;
  if (arg == "--check") return Command::Check;
  return std::nullopt;
}

UsageError unknownArgument(std::string_view arg) {
  // A lone "-" names no option; like any word it is a stray argument.
  if (arg.size() > 1 && arg.front() == '-') return UsageError{fmt::format("unknown option '{}'", arg)};
  return UsageError{fmt::format("unexpected argument '{}'", arg)};
}

std::string_view optionName(Command command) { return command == Command::Version ? "--version" : "--check"; }

}  // namespace

tl::expected<Command, UsageError> parseCommandLine(int argc, const char* const* argv) {
  bool help = false;
  std::optional<Command> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto command = commandOfOption(arg);
    if (!command) return tl::unexpected(unknownArgument(arg));
    if (*command == Command::Help) {
      help = true;
    } else if (chosen && *chosen != *command) {
      return tl::unexpected(UsageError{
          fmt::format("{} and {} cannot be used together", optionName(*chosen), optionName(*command))});
    } else {
      chosen = command;
    }
  }
  if (help) return Command::Help;
  return chosen.value_or(Command::Serve);
}

std::string helpText() {
  return fmt::format(R"({}

mcp-bridge connects an AI assistant host (an MCP client) to the Velmarin desktop app.
The host starts it as a child process and speaks MCP (JSON-RPC 2.0, one JSON object per
line) on its standard input and output; the bridge forwards the requests to the app over
the app's Unix-domain socket. Log lines go to standard error.

Options:
  (none)        serve MCP on standard input and output
  --check       check the set-up step by step (the variables, the token file, the socket,
                the app's answers) and say what to fix. Run it first when a host says the
                server failed or is not connected. A warning (a token file that others
                can read) does not make the check fail.
  --version     print the version
  -h, --help    print this text

Environment (both required, used verbatim):
  VELMARIN_SOCKET_PATH  the path of the Velmarin app's socket (at most {} bytes here)
  VELMARIN_TOKEN_PATH   the path of the file that holds the app's access token

Exit status:
  0  standard input ended, or SIGINT or SIGTERM; --check: every step passed
  1  the bridge could not start (its ERROR line says why); --check: a step failed
  2  an unknown option, a stray argument, or two commands at once

The README, section "For host users", lists every log and ERROR line with what to do;
its section "Command line" shows a sample --check.
)",
                     kUsageLine, kMaxSocketPathBytes);
}

std::string versionText() { return fmt::format("mcp-bridge {}\n", kVersion); }

std::string usageErrorText(const UsageError& error) {
  return fmt::format("mcp-bridge: {}\n{}\nTry 'mcp-bridge --help' for more information.\n", error.message, kUsageLine);
}

}  // namespace bridge
