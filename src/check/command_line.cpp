#include "check/command_line.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "mcpb_version.hpp"
#include "transport/socket_path.hpp"

namespace check {

using transport::kMaxSocketPathBytes;

namespace {

constexpr std::string_view kUsageLine = "Usage: mcp-bridge-check [--version | --help]";

// The command a known option names; nullopt for anything else.
std::optional<Command> commandOfOption(std::string_view arg) {
  if (arg == "--help" || arg == "-h") return Command::Help;
  if (arg == "--version") return Command::Version;
  return std::nullopt;
}

UsageError unknownArgument(std::string_view arg) {
  // A lone "-" names no option; like any word it is a stray argument.
  if (arg.size() > 1 && arg.front() == '-') return UsageError{fmt::format("unknown option '{}'", arg)};
  return UsageError{fmt::format("unexpected argument '{}'", arg)};
}

}  // namespace

tl::expected<Command, UsageError> parseCommandLine(int argc, const char* const* argv) {
  Command chosen = Command::Check;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto command = commandOfOption(arg);
    if (!command) return tl::unexpected(unknownArgument(arg));
    if (chosen != Command::Help) chosen = *command;
  }
  return chosen;
}

std::string helpText() {
  return fmt::format(R"({}

mcp-bridge-check checks the set-up that mcp-bridge would run with, step by step, and says
what to fix: both variables, the token file (never printed), the app's socket, a dial, the
app's answer to bridge.ping with the real token and to tools/list. Run it first when a host
says the bridge failed to start or is not connected. A warning (a token file that others can
read, a path with "~", "$HOME" or no leading "/", which hosts do not expand) does not make
the check fail. Paths are printed in double quotes, with characters that do not show
escaped ("\n", "\u00a0", ...), so that a stray space or line feed in a variable shows.

mcp-bridge itself takes no options: an AI assistant host (an MCP client) starts it as a
child process and speaks MCP on its standard input and output, and it forwards requests to
the Velmarin desktop app over the app's Unix-domain socket. Log lines go to standard error.

Options:
  --version     print the version
  -h, --help    print this text

Environment (both required, used verbatim, as mcp-bridge reads them):
  VELMARIN_SOCKET_PATH  the path of the Velmarin app's socket (at most {} bytes here)
  VELMARIN_TOKEN_PATH   the path of the file that holds the app's access token

Exit status:
  0  every step passed
  1  a step failed (a FAIL line says what to do)
  2  an unknown option or a stray argument

The README's section "What an error means" lists every ERROR line and error of mcp-bridge
with what to do, and "Check it" shows a sample check; so does man mcp-bridge-check.
)",
                     kUsageLine, transport::kMaxSocketPathBytes);
}

std::string versionText() { return fmt::format("mcp-bridge-check {}\n", mcpb::kVersion); }

std::string usageErrorText(const UsageError& error) {
  return fmt::format("mcp-bridge-check: {}\n{}\nTry 'mcp-bridge-check --help' for more information.\n", error.message,
                     kUsageLine);
}

}  // namespace check
