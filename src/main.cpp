// The mcp-bridge process: configuration from the environment, one event loop, and the exit
// status. It takes no arguments: a host may pass any, and they change nothing.
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string_view>

#include "bridge/config.hpp"
#include "bridge/fatal.hpp"
#include "bridge/limits.hpp"
#include "bridge/run_bridge.hpp"
#include "transport/core_dumps.hpp"
#include "transport/descriptor_io.hpp"
#include "transport/fatal.hpp"
#include "transport/wipe.hpp"

namespace {

[[noreturn]] void exitFatal(const bridge::Error& error) { bridge::exitFatal(error.message); }

// The product's limits; a test build takes smaller ones from MCPB_TESTING_LIMITS, so that
// tests of time limits and bounds run in milliseconds.
bridge::Limits chosenLimits() {
#if defined(MCPB_TESTING_LIMITS)
  return bridge::testingLimitsOrExit();
#else
  return {};
#endif
}

// Whether VELMARIN_BRIDGE_LOG asks for the diagnostic log; any other value, or none, leaves
// standard error as it always is.
bridge::Diagnostics chosenDiagnostics() {
  const char* level = std::getenv("VELMARIN_BRIDGE_LOG");
  return level != nullptr && std::string_view(level) == "debug" ? bridge::Diagnostics::on : bridge::Diagnostics::off;
}

[[noreturn]] void runFromEnvironment() {
  auto config = bridge::loadConfig();
  if (!config) exitFatal(config.error());
  transport::wipeStackBelow(transport::kStackToWipe);  // what the start-up check of the token left there

  bridge::RunSetup setup;
  setup.streams = bridge::Streams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  setup.client.socketPath = config->socketPath;
  setup.client.tokenPath = config->tokenPath;
  setup.limits = chosenLimits();
  setup.diagnostics = chosenDiagnostics();
  bridge::runBridge(std::move(setup));
}

}  // namespace

// A failure outside any request (no memory left for the loop itself, say) ends the run
// with a fatal line and status 1, never with an abort.
int main() {
  // First of all: a standard stream that was closed must not lend its number to the event
  // loop's own descriptors (standard input would then be an eventfd). It reads as empty, or
  // takes everything, instead.
  if (transport::openClosedStandardStreams()) return 1;
  transport::setFatalHandler(bridge::exitFatal);
  transport::disableCoreDumps();
  try {
    runFromEnvironment();
  } catch (const std::bad_alloc&) {
    bridge::exitFatal(bridge::kOutOfMemoryText);
  } catch (const std::exception& e) {
    bridge::exitFatal(e.what());
  }
}
