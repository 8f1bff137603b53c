#include "check/command_line.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "mcpb_version.hpp"
#include "transport/socket_path.hpp"

namespace check {

namespace {

constexpr std::string_view kUsageLine =
    "Usage: mcp-bridge-check [--host-config FILE [NAME] [--host HOST] | --print-config claude|cursor|vscode | --version | --help]";

UsageError unknownArgument(std::string_view arg) {
  // A lone "-" names no option; like any word it is a stray argument.
  if (arg.size() > 1 && arg.front() == '-') return UsageError{fmt::format("unknown option '{}'", arg)};
  return UsageError{fmt::format("unexpected argument '{}'", arg)};
}

// Reads the arguments one option at a time.
class Parser {
 public:
  Parser(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}

  tl::expected<CommandLine, UsageError> parse() {
    bool help = false;
    for (; next_ < argc_; ++next_) {
      const std::string_view arg = argv_[next_];
      if (arg == "--help" || arg == "-h") {
        help = true;
        continue;
      }
      if (arg == "--host") {
        const char* name = takeValue();
        const auto host = name == nullptr ? std::nullopt : hostOption(name);
        if (!host) {
          return tl::unexpected(UsageError{fmt::format("option '--host' needs a host: {}", hostOptionList())});
        }
        line_.fileHost = host;
        continue;
      }
      auto command = option(arg);
      if (!command) return tl::unexpected(std::move(command.error()));
      if (!chosenBy_.empty() && line_.command != *command) {
        return tl::unexpected(UsageError{fmt::format("options '{}' and '{}' cannot go together", chosenBy_, arg)});
      }
      line_.command = *command;
      chosenBy_ = arg;
    }
    if (line_.fileHost && line_.command != Command::HostConfig && !help) {
      return tl::unexpected(UsageError{"option '--host' goes with '--host-config'"});
    }
    if (help) line_.command = Command::Help;
    return line_;
  }

 private:
  // The command `arg` names, its values taken from the words after it.
  tl::expected<Command, UsageError> option(std::string_view arg) {
    if (arg == "--version") return Command::Version;
    if (arg == "--host-config") {
      const char* file = takeValue();
      if (file == nullptr) return tl::unexpected(UsageError{"option '--host-config' needs a file"});
      line_.file = file;
      if (next_ + 1 < argc_ && argv_[next_ + 1][0] != '-') line_.entry = takeValue();
      return Command::HostConfig;
    }
    if (arg == "--print-config") {
      const char* name = takeValue();
      if (name == nullptr) return tl::unexpected(UsageError{"option '--print-config' needs a host: claude, cursor or vscode"});
      const auto host = hostNamed(name);
      if (!host) {
        return tl::unexpected(
            UsageError{fmt::format("unknown host '{}' for --print-config: claude, cursor or vscode", name)});
      }
      line_.host = *host;
      return Command::PrintConfig;
    }
    return tl::unexpected(unknownArgument(arg));
  }

  // The next word, taken as the value of the option before it; nullptr at the end.
  const char* takeValue() { return next_ + 1 < argc_ ? argv_[++next_] : nullptr; }

  int argc_;
  const char* const* argv_;
  int next_ = 1;
  CommandLine line_;
  std::string_view chosenBy_;  // the option that named the command so far
};

}  // namespace

tl::expected<CommandLine, UsageError> parseCommandLine(int argc, const char* const* argv) {
  return Parser(argc, argv).parse();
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
  --host-config FILE [NAME]
                check the entry NAME of a host's configuration file, or the one entry
                whose "command" is an mcp-bridge, as the host will start it, by that
                host's rules (its JSON, its variables, "disabled", a name given twice):
                the command, and its "env" values as the host expands them ("~" and
                what the host leaves unexpanded are errors there)
  --host HOST   with --host-config: the host that reads FILE, where its name does not
                say it: {}
  --print-config claude|cursor|vscode
                print that host's entry for the mcp-bridge next to this program, with the
                variables set here, or placeholders
  --version     print the version
  -h, --help    print this text

Environment (both required, used verbatim, as mcp-bridge reads them):
  VELMARIN_SOCKET_PATH  the path of the Velmarin app's socket (at most {} bytes here)
  VELMARIN_TOKEN_PATH   the path of the file that holds the app's access token
Optional: VELMARIN_BRIDGE_CONNECT=on-demand (start without the app),
  VELMARIN_BRIDGE_LOG=debug (the diagnostic log).

Exit status:
  0  every step passed
  1  a step failed (a FAIL line says what to do)
  2  an unknown option or a stray argument, or an option without its value

The README's section "What an error means" lists every ERROR line and error of mcp-bridge
with what to do, and "Check it" shows a sample check; so does man mcp-bridge-check.
)",
                     kUsageLine, hostOptionList(), transport::kMaxSocketPathBytes);
}

std::string versionText() { return fmt::format("mcp-bridge-check {}\n", mcpb::kVersion); }

std::string usageErrorText(const UsageError& error) {
  return fmt::format("mcp-bridge-check: {}\n{}\nTry 'mcp-bridge-check --help' for more information.\n", error.message,
                     kUsageLine);
}

}  // namespace check
