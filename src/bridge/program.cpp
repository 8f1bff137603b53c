#include "bridge/program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "bridge/config.hpp"
#include "bridge/fatal.hpp"
#include "bridge/start_options.hpp"
#include "mcpb_version.hpp"
#include "transport/core_dumps.hpp"
#include "transport/descriptor_io.hpp"
#include "transport/fatal.hpp"
#include "transport/wipe.hpp"

namespace bridge {

namespace {

constexpr std::string_view kHelp =
    "Usage: mcp-bridge\n"
    "Connects an MCP host (Claude Desktop, Cursor, VS Code and others) to the Velmarin app. The host\n"
    "starts it and speaks MCP on its standard input and output; it takes no options.\n"
    "\n"
    "Environment, set in the host's entry for it:\n"
    "  VELMARIN_SOCKET_PATH     the path of the Velmarin app's socket (required)\n"
    "  VELMARIN_TOKEN_PATH      the path of the file that holds the app's token (required)\n"
    "  VELMARIN_BRIDGE_CONNECT  on-demand: start before the app runs\n"
    "  VELMARIN_BRIDGE_LOG      debug: a diagnostic log on standard error\n"
    "\n"
    "A host's entry and a check of the set-up: mcp-bridge-check --help. More: man mcp-bridge.\n";

// Where a person who started the bridge by hand, without what a host sets, can look.
constexpr std::string_view kStartedByHand =
    "[mcp-bridge] An MCP host starts mcp-bridge with its variables set: see mcp-bridge --help and man mcp-bridge, "
    "or run mcp-bridge-check\n";

bool standardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace

std::optional<int> answerPersonAtTerminal(std::span<char* const> args) {
  if (args.empty() || !standardInputIsTerminal()) return std::nullopt;
  const std::string_view first = args.front();
  std::string answer;
  if (first == "--version") {
    answer = std::string("mcp-bridge ") + std::string(mcpb::kVersion) + "\n";
  } else if (first == "--help" || first == "-h") {
    answer = kHelp;
  } else {
    return std::nullopt;
  }
  return transport::writeAll(STDOUT_FILENO, answer) ? 1 : 0;  // an error code: the answer did not go out
}

RunSetup setupFromEnvironment() {
  auto config = loadConfig();
  if (!config && config.error().kind == ErrorKind::variableMissing && standardInputIsTerminal()) {
    (void)transport::writeAll(STDERR_FILENO, kStartedByHand);
  }
  if (!config) exitFatal(config.error().message);
  transport::wipeStackBelow(transport::kStackToWipe);  // what the start-up check of the token left there

  RunSetup setup;
  setup.streams = Streams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  setup.client.socketPath = config->socketPath;
  setup.client.tokenPath = config->tokenPath;
  setup.start = startOptionsFromEnv([](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  });
  return setup;
}

int runAsProgram(void (*run)()) {
  // First of all: a standard stream that was closed must not lend its number to the event
  // loop's own descriptors (standard input would then be an eventfd). It reads as empty, or
  // takes everything, instead.
  if (transport::openClosedStandardStreams()) return 1;
  transport::setFatalHandler(exitFatal);
  transport::disableCoreDumps();
  try {
    run();
  } catch (const std::bad_alloc&) {
    exitFatal(kOutOfMemoryText);
  } catch (const std::exception& e) {
    exitFatal(e.what());
  }
  return 1;  // `run` ends the process; a run that returned would be a failure too
}

}  // namespace bridge
