// velmarin-demo-app: a stand-in for the Velmarin desktop app, for trying mcp-bridge out
// and for its end-to-end tests. Listens on a Unix-domain socket and answers one JSON
// request per line; see --help.
//
// Everything runs on one io_context: an accept loop, per connection one reader and one
// writer, and one short-lived coroutine per request, so a slow request (the "sleep" tool)
// never holds up the others and replies leave in the order they are ready.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>
// Asio 1.24 moved as_tuple out of experimental; later releases dropped the old header.
#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
namespace asio_tuple = asio;
#else
#include <asio/experimental/as_tuple.hpp>
namespace asio_tuple = asio::experimental;
#endif
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "demo_methods.hpp"

namespace {

using asio::awaitable;
using Protocol = asio::local::stream_protocol;

constexpr auto useTuple = asio_tuple::as_tuple(asio::use_awaitable);

/// Requests come from the bridge, whose own input lines are at most 1 MiB.
constexpr std::size_t kMaxRequestLine = 16u << 20;

constexpr std::string_view kUsage = R"(Usage: velmarin-demo-app [--token-file PATH] [SOCKET_PATH]

A demo stand-in for the Velmarin app that mcp-bridge talks to. Listens on a Unix-domain
socket and answers one JSON request per line.

  SOCKET_PATH        socket to listen on; default: $VELMARIN_SOCKET_PATH. A stale socket
                     file there is replaced; a live one (another app listening) is an error.
  --token-file PATH  file holding the bearer token that every request must carry;
                     default: $VELMARIN_TOKEN_PATH. Read again for every request, so the
                     token can be changed while the app runs; whitespace around it is ignored.
  -h, --help         print this text

Methods: bridge.ping, tools/list, tools/call, bridge.resource.list, bridge.resource.read.
Tools: echo {text}, add {a, b}, sleep {seconds}, fail {code, message}, big {bytes}.
Logs one line per request to standard error (never the token). Stops on SIGINT or SIGTERM
and removes its socket file. Exit status: 0 after a stop, 1 when it cannot listen, 2 on
bad usage.
)";

/// Writes one log line to standard error in a single write, so lines never interleave.
void logLine(std::string_view message) {
  const std::string line = fmt::format("[velmarin-demo-app] {}\n", message);
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

struct Options {
  std::string socketPath;
  std::string tokenPath;
};

std::string environmentOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

/// The options, or the text to print and the exit status when the app should not run.
tl::expected<Options, std::pair<std::string, int>> parseOptions(int argc, char** argv) {
  Options options{environmentOr("VELMARIN_SOCKET_PATH"), environmentOr("VELMARIN_TOKEN_PATH")};
  bool socketGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return tl::unexpected(std::pair{std::string(kUsage), 0});
    if (arg == "--token-file" && i + 1 < argc) {
      options.tokenPath = argv[++i];
    } else if (!arg.starts_with("-") && !socketGiven) {
      options.socketPath = arg;
      socketGiven = true;
    } else {
      return tl::unexpected(std::pair{fmt::format("unexpected argument: {}\n\n{}", arg, kUsage), 2});
    }
  }
  if (options.socketPath.empty()) {
    return tl::unexpected(std::pair{fmt::format("no socket path given\n\n{}", kUsage), 2});
  }
  if (options.tokenPath.empty()) {
    return tl::unexpected(std::pair{fmt::format("no token file given\n\n{}", kUsage), 2});
  }
  return options;
}

// ---- one connection ------------------------------------------------------------------

/// A connection from the bridge. Its reader, its writer and every request in flight hold
/// it by shared_ptr; replies go through one outbox drained by one writer, because a
/// stream allows only one write in flight.
struct Connection {
  explicit Connection(Protocol::socket s) : socket(std::move(s)), wake(socket.get_executor()) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  /// Queues a reply line; dropped once the connection is closed.
  void send(std::string line) {
    if (closed) return;
    outbox.push_back(std::move(line));
    wake.cancel_one();
  }

  void close() {
    closed = true;
    asio::error_code ignored;
    socket.close(ignored);
    wake.cancel();
  }

  Protocol::socket socket;
  /// Never expires; cancelled to wake the writer when a line is queued or on close.
  asio::steady_timer wake;
  std::deque<std::string> outbox;
  bool closed = false;
};

awaitable<void> writeReplies(std::shared_ptr<Connection> connection) {
  while (!connection->closed) {
    if (connection->outbox.empty()) {
      co_await connection->wake.async_wait(useTuple);
      continue;
    }
    const std::string line = std::move(connection->outbox.front());
    connection->outbox.pop_front();
    auto [error, written] = co_await asio::async_write(connection->socket, asio::buffer(line), useTuple);
    if (error) connection->close();
  }
}

void logRequest(const demo::Request& request, const demo::Outcome& outcome) {
  const std::string tool = request.tool.empty() ? "" : fmt::format(" tool={}", request.tool);
  logLine(fmt::format("{}{} id={} -> {}", request.method, tool, request.id, outcome ? "ok" : outcome.error().code));
}

awaitable<void> serveRequest(std::shared_ptr<Connection> connection, std::string tokenPath, std::string line) {
  auto request = demo::parseRequest(line);
  if (!request) {
    logLine(fmt::format("unreadable request{}: {}", request.error().id.empty() ? "" : " id=" + request.error().id,
                        request.error().message));
    if (!request.error().id.empty()) {
      connection->send(demo::replyLine(
          request.error().id, tl::unexpected(demo::AppError{"VELMARIN_INVALID_INPUT", request.error().message})));
    }
    co_return;
  }

  demo::Answer answer;
  if (auto refusal = demo::checkAuthorization(request->authorization, tokenPath)) {
    answer.outcome = tl::unexpected(std::move(*refusal));
  } else {
    answer = demo::answerRequest(*request);
  }
  if (answer.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
    co_await timer.async_wait(useTuple);
  }
  logRequest(*request, answer.outcome);
  connection->send(demo::replyLine(request->id, answer.outcome));
}

/// Completion handler for spawned coroutines: a failure is reported, never silent.
auto reportFailure(std::string_view what) {
  return [what](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logLine(fmt::format("{} failed: {}", what, e.what()));
    }
  };
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

awaitable<void> readRequests(std::shared_ptr<Connection> connection, std::string tokenPath) {
  const auto executor = co_await asio::this_coro::executor;
  std::string buffer;
  for (;;) {
    auto [error, size] = co_await asio::async_read_until(
        connection->socket, asio::dynamic_buffer(buffer, kMaxRequestLine), '\n', useTuple);
    if (error) {
      if (error != asio::error::eof && error != asio::error::operation_aborted) {
        logLine(fmt::format("connection dropped: {}", error.message()));
      }
      break;
    }
    std::string line = buffer.substr(0, size);
    buffer.erase(0, size);
    if (isBlank(line)) continue;
    asio::co_spawn(executor, serveRequest(connection, tokenPath, std::move(line)), reportFailure("request"));
  }
  connection->close();
}

// ---- listening -----------------------------------------------------------------------

/// The accept loop; `acceptor` lives in main for the whole run.
awaitable<void> acceptConnections(Protocol::acceptor& acceptor, std::string tokenPath) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(useTuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, most likely: pause rather than spin.
      logLine(fmt::format("accept failed: {}", error.message()));
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(useTuple);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(executor, writeReplies(connection), reportFailure("writer"));
    asio::co_spawn(executor, readRequests(connection, tokenPath), reportFailure("reader"));
  }
}

/// Removes a socket file that nobody listens on any more (left by a crash). A live one
/// means another app serves this path, and is an error.
tl::expected<void, std::string> removeStaleSocket(asio::io_context& context, const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (!S_ISSOCK(info.st_mode)) return tl::unexpected(fmt::format("{} exists and is not a socket", path));
  Protocol::socket probe(context);
  asio::error_code error;
  probe.connect(Protocol::endpoint(path), error);
  if (!error) return tl::unexpected(fmt::format("another app is already listening on {}", path));
  ::unlink(path.c_str());
  return {};
}

/// Listens on `path`. The socket is bound under a temporary name and renamed into place
/// once it listens, so whoever sees the path appear can connect at once.
tl::expected<void, std::string> listenOn(Protocol::acceptor& acceptor, const std::string& path) {
  const std::string staging = path + ".new";
  if (staging.size() >= sizeof(sockaddr_un::sun_path)) {
    return tl::unexpected(fmt::format("socket path too long (at most {} bytes): {}",
                                      sizeof(sockaddr_un::sun_path) - 5, path));
  }
  ::unlink(staging.c_str());
  asio::error_code error;
  acceptor.open(Protocol(), error);
  if (!error) acceptor.bind(Protocol::endpoint(staging), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return tl::unexpected(fmt::format("cannot listen on {}: {}", path, error.message()));
  // Only this user may connect; the token is the second line of defence.
  ::chmod(staging.c_str(), 0600);
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    ::unlink(staging.c_str());
    return tl::unexpected(fmt::format("cannot move socket into place at {}", path));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    const auto& [text, status] = options.error();
    std::fputs(text.c_str(), status == 0 ? stdout : stderr);
    return status;
  }

  asio::io_context context;
  Protocol::acceptor acceptor(context);
  auto listening = removeStaleSocket(context, options->socketPath);
  if (listening) listening = listenOn(acceptor, options->socketPath);
  if (!listening) {
    logLine(fmt::format("ERROR: {}", listening.error()));
    return 1;
  }

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& error, int signal) {
    if (!error) logLine(fmt::format("stopping on signal {}", signal));
    context.stop();
  });
  asio::co_spawn(context, acceptConnections(acceptor, options->tokenPath), reportFailure("accept loop"));
  logLine(fmt::format("listening on {}", options->socketPath));

  context.run();

  asio::error_code ignored;
  acceptor.close(ignored);
  ::unlink(options->socketPath.c_str());
  logLine("stopped");
  return 0;
}
