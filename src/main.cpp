// The mcp-bridge process: configuration from the environment, one event loop, and the exit
// status.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "bridge/config.hpp"
#include "bridge/context.hpp"
#include "bridge/server.hpp"
#include "bridge/stdio.hpp"
#include "bridge/util.hpp"
#include "transport/dial_unix.hpp"

namespace {

[[noreturn]] void exitFatal(const bridge::Error& error) {
  (void)bridge::writeAll(STDERR_FILENO, fmt::format("[mcp-bridge] ERROR: {}\n", error.text()));
  std::_Exit(1);
}

// Every SIGINT or SIGTERM cancels the run; the first one counts, later ones are absorbed.
void cancelOnSignals(asio::signal_set& signals, bridge::Context& ctx) {
  signals.async_wait([&signals, &ctx](const std::error_code& ec, int) {
    if (ec) return;
    ctx.cancel();
    cancelOnSignals(signals, ctx);
  });
}

// Runs the server to its end and stops the loop; keeps what made a start-up fail.
asio::awaitable<void> runServer(bridge::Server& server, bridge::Context& ctx, asio::io_context& loop,
                                std::optional<bridge::Error>& failure) {
  auto ran = co_await server.Run(ctx);
  if (!ran) failure = ran.error();
  loop.stop();
}

}  // namespace

int main() {
  auto config = bridge::LoadConfig();
  if (!config) exitFatal(config.error());

  asio::io_context loop(1);
  bridge::Context ctx;
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  cancelOnSignals(signals, ctx);

  auto server = bridge::NewServer(loop.get_executor(), *config,
                                  bridge::Streams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, transport::Dial);
  std::optional<bridge::Error> failure;
  asio::co_spawn(loop, runServer(*server, ctx, loop, failure), bridge::rethrowUnexpected);
  loop.run();

  // The log is written by a thread of its own; let it finish, unless nobody reads it.
  server->flushLog(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (failure) exitFatal(*failure);
  // The stdin thread may still sit in a blocking read and handler tasks may still wait on
  // the app; neither is waited for. Every response that was due has been written.
  std::_Exit(0);
}
