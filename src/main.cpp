// The mcp-bridge process: configuration from the environment, one event loop, and the exit
// status. It takes no arguments: a host may pass any, and they change nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "bridge/config.hpp"
#include "bridge/server.hpp"
#include "bridge/spawn.hpp"
#include "bridge/stdio.hpp"

namespace {

[[noreturn]] void exitFatal(const bridge::Error& error) {
  (void)bridge::writeAll(STDERR_FILENO, fmt::format("[mcp-bridge] ERROR: {}\n", error.message));
  std::_Exit(1);
}

// Why the process has run out of memory, or of room for a thread's stack.
struct Shortage {
  const char* what;
  const char* detail;  // the system's word for it, or ""
};

// The shortage that `e` reports; nothing for an exception that is a bug.
std::optional<Shortage> shortageIn(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return Shortage{"out of memory", ""};
  } catch (const std::system_error& error) {
    // A thread whose stack cannot be mapped fails with EAGAIN.
    if (error.code() == std::errc::not_enough_memory || error.code() == std::errc::resource_unavailable_try_again) {
      return Shortage{"out of system resources: ", error.what()};
    }
  } catch (...) {
  }
  return std::nullopt;
}

// The fatal line for a shortage, built in place without allocating.
[[noreturn]] void exitShortOf(const Shortage& shortage) {
  std::array<char, 256> line{};
  const int n = std::snprintf(line.data(), line.size() - 1, "[mcp-bridge] ERROR: %s%s", shortage.what, shortage.detail);
  std::size_t size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), line.size() - 2);
  line[size++] = '\n';
  (void)bridge::writeAll(STDERR_FILENO, std::string_view(line.data(), size));
  std::_Exit(1);
}

// A shortage may also strike on a standard stream's thread, or while the server is built,
// where nothing catches: it ends the process with its fatal line too. Any other uncaught
// exception is a bug and aborts as before.
void exitOnUncaughtShortage() {
  static const std::terminate_handler previous = std::set_terminate([] {
    if (std::exception_ptr e = std::current_exception()) {
      if (auto shortage = shortageIn(e)) exitShortOf(*shortage);
    }
    previous();
  });
}

// A core file would hold the token and whatever the host and the app exchanged.
void disableCoreDumps() {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

// Every SIGINT or SIGTERM cancels the run; the first one counts, later ones are absorbed.
void cancelOnSignals(asio::signal_set& signals, bridge::Server& server) {
  signals.async_wait([&signals, &server](const std::error_code& ec, int) {
    if (ec) return;
    server.cancel();
    cancelOnSignals(signals, server);
  });
}

// Runs the server to its end and stops the loop; keeps what made a start-up fail.
asio::awaitable<void> runServer(std::shared_ptr<bridge::Server> server, asio::io_context& loop,
                                std::optional<bridge::Error>& failure) {
  auto ran = co_await server->run();
  if (!ran) failure = ran.error();
  loop.stop();
}

}  // namespace

int main() {
  disableCoreDumps();
  exitOnUncaughtShortage();
  auto config = bridge::loadConfig();
  if (!config) exitFatal(config.error());

  // All of the bridge's logic runs on this one loop, on this one thread, as coroutines: the
  // connection, the pending table and the handlers need no locks. Only the standard streams
  // have threads of their own, and they hand their work to and from the loop.
  asio::io_context loop(1);
  bridge::AppClientOptions options;
  options.socketPath = config->socketPath;
  options.tokenPath = config->tokenPath;
  auto server = std::make_shared<bridge::Server>(
      loop.get_executor(), bridge::Streams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, std::move(options));
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  cancelOnSignals(signals, *server);

  std::optional<bridge::Error> failure;
  asio::co_spawn(loop, runServer(server, loop, failure), bridge::rethrowUnexpected);
  try {
    loop.run();
  } catch (...) {
    // Spawned tasks pass their exceptions to the loop; a shortage is the one that is no bug.
    if (auto shortage = shortageIn(std::current_exception())) exitShortOf(*shortage);
    throw;
  }

  // The log is written by a thread of its own; let it finish, unless nobody reads it.
  server->flushLog(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (failure) exitFatal(*failure);
  // The stdin thread may still sit in a blocking read and handler tasks may still wait on
  // the app; neither is waited for. Every response that was due has been written.
  std::_Exit(0);
}
