#include "bridge/run_bridge.hpp"

#include <csignal>
#include <cstdlib>
#include <new>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "bridge/fatal.hpp"
#include "transport/spawn.hpp"

namespace bridge {

namespace {

/// The loop, which can let go of what still runs on it before its owner's other objects go.
class Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}

  /// Destroys every handler the loop still holds, suspended coroutines included. The loop
  /// itself stays usable for destroying the I/O objects that were made on it.
  void destroyHandlers() { shutdown(); }
};

/// Declared after everything that runs on the loop refers to: when an exception leaves the
/// loop, the suspended coroutines (whose frames hold registrations with the server and
/// guards that call it) go first, while the server is still whole; the loop goes last.
struct DestroyHandlersFirst {
  explicit DestroyHandlersFirst(Loop& l) : loop(l) {}
  DestroyHandlersFirst(const DestroyHandlersFirst&) = delete;
  DestroyHandlersFirst& operator=(const DestroyHandlersFirst&) = delete;
  ~DestroyHandlersFirst() { loop.destroyHandlers(); }
  Loop& loop;
};

// Every SIGINT or SIGTERM cancels the run; the first one counts, later ones are absorbed.
void cancelOnSignals(asio::signal_set& signals, Server& server) {
  signals.async_wait([&signals, &server](const std::error_code& ec, int) {
    if (ec) return;
    server.cancel();
    cancelOnSignals(signals, server);
  });
}

// Runs the server to its end and stops the loop; keeps what made a start-up fail. The
// server and `failure` outlive the loop's handlers.
asio::awaitable<void> runServer(Server& server, asio::io_context& loop, std::optional<Error>& failure) {
  auto ran = co_await server.run();
  if (!ran) failure = ran.error();
  loop.stop();
}

[[noreturn]] void serve(RunSetup& setup) {
  AppClientOptions options = std::move(setup.client);
  options.timeouts = setup.limits.timeouts;
  options.dialTimeout = setup.limits.dial;
  options.queuedRequestBytes = setup.limits.queuedRequestBytes;
  options.inFlightBytes = setup.limits.inFlightBytes;

  // All of the bridge's logic runs on this one loop, on this one thread, as coroutines: the
  // connection, the pending table and the handlers need no locks. Only standard streams the
  // loop cannot watch or write without waiting get threads of their own, which hand their
  // work to and from the loop.
  Loop loop;
  std::optional<Error> failure;
  Server server(loop.get_executor(), setup.streams, std::move(options), setup.limits, std::move(setup.start));
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  cancelOnSignals(signals, server);
  const DestroyHandlersFirst destroyHandlersFirst(loop);

  asio::co_spawn(loop, runServer(server, loop, failure), transport::rethrowUnexpected);
  loop.run();

  // A response line that was going out when a signal came is completed if the host takes
  // it within the grace; no other begins.
  server.flushResponses(setup.limits.signalGrace);
  // The last log lines may still be on their way; let them out, unless nobody reads them.
  server.flushLog(std::chrono::seconds(1));
  if (failure) exitFatal(failure->message);
  // The stdin thread may still sit in a blocking read and handler tasks may still wait on
  // the app; neither is waited for. Every response that was due has been written.
  std::_Exit(0);
}

}  // namespace

void runBridge(RunSetup setup) {
  try {
    serve(setup);
  } catch (const std::bad_alloc&) {
    exitFatal(kOutOfMemoryText);
  } catch (const std::exception& e) {
    exitFatal(e.what());
  }
}

}  // namespace bridge
