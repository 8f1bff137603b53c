// The mcp-bridge process: configuration from the environment, one event loop, and the exit
// status. It takes no arguments: a host may pass any, and they change nothing.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "bridge/config.hpp"
#include "bridge/fatal.hpp"
#include "bridge/limits.hpp"
#include "bridge/run_bridge.hpp"
#include "bridge/start_options.hpp"
#include "mcpb_version.hpp"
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

// The text "@(#)mcp-bridge <version>" in this program's file, in the form what(1) finds:
// mcp-bridge-check reads it to tell that a host's "command" is an mcp-bridge, and which,
// without running it (the bridge takes no arguments, so it cannot be asked). Nothing refers
// to it; `used` keeps it through the compiler and through the macOS linker's dead stripping.
constexpr std::string_view kMarkPrefix = "@(#)mcp-bridge ";
constexpr auto versionMark() {
  std::array<char, kMarkPrefix.size() + mcpb::kVersion.size() + 1> mark{};  // and a NUL
  std::copy(kMarkPrefix.begin(), kMarkPrefix.end(), mark.begin());
  std::copy(mcpb::kVersion.begin(), mcpb::kVersion.end(), mark.begin() + kMarkPrefix.size());
  return mark;
}
[[gnu::used]] constexpr auto kVersionMark = versionMark();

// VELMARIN_BRIDGE_LOG and VELMARIN_BRIDGE_CONNECT; an unknown value is logged at start and
// changes nothing.
bridge::StartOptions chosenStartOptions() {
  return bridge::startOptionsFromEnv([](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  });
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
  setup.start = chosenStartOptions();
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
