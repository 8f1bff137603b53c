// The mcp-bridge process: configuration from the environment, one event loop, and the exit
// status. It takes no arguments: a host may pass any, and they change nothing.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "bridge/config.hpp"
#include "bridge/fatal.hpp"
#include "bridge/limits.hpp"
#include "bridge/server.hpp"
#include "bridge/start_options.hpp"
#include "mcpb_version.hpp"
#include "transport/core_dumps.hpp"
#include "transport/descriptor_io.hpp"
#include "transport/fatal.hpp"
#include "transport/spawn.hpp"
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

// Every SIGINT or SIGTERM cancels the run; the first one counts, later ones are absorbed.
void cancelOnSignals(asio::signal_set& signals, bridge::Server& server) {
  signals.async_wait([&signals, &server](const std::error_code& ec, int) {
    if (ec) return;
    server.cancel();
    cancelOnSignals(signals, server);
  });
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

// Runs the server to its end and stops the loop; keeps what made a start-up fail. The
// server and `failure` live in runBridge's frame, which outlives the loop's run.
asio::awaitable<void> runServer(bridge::Server& server, asio::io_context& loop, std::optional<bridge::Error>& failure) {
  auto ran = co_await server.run();
  if (!ran) failure = ran.error();
  loop.stop();
}

int runBridge() {
  auto config = bridge::loadConfig();
  if (!config) exitFatal(config.error());
  transport::wipeStackBelow(transport::kStackToWipe);  // what the start-up check of the token left there

  // All of the bridge's logic runs on this one loop, on this one thread, as coroutines: the
  // connection, the pending table and the handlers need no locks. Only standard streams the
  // loop cannot watch or write without waiting get threads of their own, which hand their
  // work to and from the loop.
  asio::io_context loop(1);
  const bridge::Limits limits = chosenLimits();
  bridge::AppClientOptions options;
  options.socketPath = config->socketPath;
  options.tokenPath = config->tokenPath;
  options.timeouts = limits.timeouts;
  options.dialTimeout = limits.dial;
  options.queuedRequestBytes = limits.queuedRequestBytes;
  bridge::Server server(loop.get_executor(), bridge::Streams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
                        std::move(options), limits, chosenStartOptions());
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  cancelOnSignals(signals, server);

  std::optional<bridge::Error> failure;
  asio::co_spawn(loop, runServer(server, loop, failure), transport::rethrowUnexpected);
  loop.run();

  // The last log lines may still be on their way; let them out, unless nobody reads them.
  server.flushLog(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (failure) exitFatal(*failure);
  // The stdin thread may still sit in a blocking read and handler tasks may still wait on
  // the app; neither is waited for. Every response that was due has been written.
  std::_Exit(0);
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
    return runBridge();
  } catch (const std::bad_alloc&) {
    bridge::exitFatal(bridge::kOutOfMemoryText);
  } catch (const std::exception& e) {
    bridge::exitFatal(e.what());
  }
}
