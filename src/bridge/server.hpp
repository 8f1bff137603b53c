// The stdio side: reads the host's lines, answers each request with one line, and forwards
// what the app serves through the AppClient.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "bridge/client.hpp"
#include "bridge/config.hpp"
#include "bridge/context.hpp"
#include "bridge/errors.hpp"
#include "bridge/stdio.hpp"
#include "bridge/types.hpp"
#include "transport/dial_unix.hpp"

namespace bridge {

/// The process's three standard streams as file descriptors; -1 for an absent one (input
/// reads as empty, output is discarded).
struct Streams {
  int in = -1;
  int out = -1;
  int err = -1;
};

/// The MCP server of one run.
///
/// Everything but the three stream threads runs on the one event-loop thread, so the count of
/// running handler tasks needs no lock; response lines go through one LineWriter, which
/// writes them one whole line at a time in the order handlers finish, and log lines through
/// another.
class Server {
 public:
  Server(asio::any_io_executor executor, Config config, Streams streams, transport::DialFunc dial);

  /// Connects to the app, then serves until the end of input, an input error or
  /// cancellation. Fails only when the app cannot be reached at start.
  asio::awaitable<tl::expected<void, Error>> Run(Context& ctx);

  /// Writes "[mcp-bridge] " + message + "\n" to standard error in one write, without waiting.
  void log(std::string_view message);
  template <class Arg, class... Args>
  void log(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
    log(std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
  }

  /// Waits until the log lines written so far are out, or until `deadline`.
  void flushLog(std::chrono::steady_clock::time_point deadline) { stderr_.flush(deadline); }

  /// Starts the stdin thread and returns the queue it fills.
  std::shared_ptr<LineQueue> scanStdin();
  /// Handles one non-blank line: parses it, answers a request, logs anything else. Fails
  /// only when the response could not be written.
  asio::awaitable<tl::expected<void, Error>> handleLine(Context& ctx, std::string_view line);
  /// Dispatches a request by method and writes its one response line.
  asio::awaitable<tl::expected<void, Error>> handleRequest(Context& ctx, const MCPMessage& message);

  /// The result or error of one handler.
  using HandlerResult = tl::expected<MCPResult, Error>;
  /// A method body: given the context and the request.
  using Handler = asio::awaitable<HandlerResult> (Server::*)(Context& ctx, const MCPMessage& message);

 private:
  asio::awaitable<void> handlerTask(Context& ctx, std::string line);
  asio::awaitable<void> drain();

  asio::awaitable<tl::expected<void, Error>> sendResult(std::string_view id, MCPResult result);
  asio::awaitable<tl::expected<void, Error>> sendError(std::string_view id, MCPError error);
  asio::awaitable<tl::expected<void, Error>> send(const MCPResponse& response);

  // Answered here.
  asio::awaitable<HandlerResult> initialize(Context& ctx, const MCPMessage& message);
  asio::awaitable<HandlerResult> initialized(Context& ctx, const MCPMessage& message);
  asio::awaitable<HandlerResult> promptsList(Context& ctx, const MCPMessage& message);
  // Forwarded to the app, results passed through as raw text.
  asio::awaitable<HandlerResult> ping(Context& ctx, const MCPMessage& message);
  asio::awaitable<HandlerResult> toolsList(Context& ctx, const MCPMessage& message);
  asio::awaitable<HandlerResult> toolsCall(Context& ctx, const MCPMessage& message);
  asio::awaitable<HandlerResult> proxy(Context& ctx, std::string_view method, std::string_view payload);
  // Translated between the MCP shapes and the app's.
  asio::awaitable<HandlerResult> resourcesListBody(Context& ctx, const MCPMessage& message);
  asio::awaitable<HandlerResult> resourcesReadBody(Context& ctx, const MCPMessage& message);
  asio::awaitable<HandlerResult> resourcesList(Context& ctx, std::string_view payload);
  asio::awaitable<HandlerResult> resourcesRead(Context& ctx, std::string_view params);

  static Handler findHandler(std::string_view method);

  asio::any_io_executor executor_;
  Config config_;
  Streams streams_;
  std::unique_ptr<AppClient> client_;
  LineWriter stdout_;
  LineWriter stderr_;
  std::size_t runningHandlers_ = 0;
  asio::steady_timer handlersDone_;
};

/// A server over the given streams whose AppClient dials with `dial` (or with the Unix
/// socket dialler when `dial` is empty).
std::unique_ptr<Server> NewServer(asio::any_io_executor executor, Config config, Streams streams,
                                  transport::DialFunc dial);

}  // namespace bridge
