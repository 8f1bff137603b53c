// The stdio side: reads the host's lines, answers each request with one line, and forwards
// what the app serves through the AppClient.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "bridge/app_client.hpp"
#include "bridge/cancel_signal.hpp"
#include "bridge/config.hpp"
#include "bridge/error.hpp"
#include "bridge/stdio.hpp"
#include "protocol/mcp_message.hpp"

namespace bridge {

/// The process's three standard streams as file descriptors; -1 for an absent one (input
/// reads as empty, output is discarded).
struct Streams {
  /// Where requests come from.
  int in = -1;
  /// Where responses go.
  int out = -1;
  /// Where log lines go.
  int err = -1;
};

/// The MCP server of one run. Lives in a shared_ptr: every handler task owns a share.
///
/// Response lines go through one LineWriter, which writes them one whole line at a time in
/// the order handlers finish, and log lines through another.
class Server : public std::enable_shared_from_this<Server> {
 public:
  /// A server over `streams` whose AppClient is configured by `options`.
  Server(asio::any_io_executor executor, Streams streams, AppClientOptions options);

  /// Connects to the app, then serves until the end of input, an input error or
  /// cancellation. Fails only when the app cannot be reached at start.
  asio::awaitable<tl::expected<void, Error>> run();
  /// Ends the run at once (SIGINT, SIGTERM): waits are cut short, nothing more is read.
  void cancel() { cancel_->cancel(); }

  /// Writes "[mcp-bridge] " + message + "\n" to standard error in one write, without waiting.
  void log(std::string_view message);
  /// Formats a log message, then logs it.
  template <class Arg, class... Args>
  void log(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
    log(std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
  }
  /// Waits until the log lines written so far are out, or until `deadline`.
  void flushLog(std::chrono::steady_clock::time_point deadline) { stderr_->flush(deadline); }

 private:
  using HandlerResult = tl::expected<protocol::McpResult, Error>;
  using Handler = asio::awaitable<HandlerResult> (Server::*)(const protocol::McpMessage& message);

  static asio::awaitable<void> handlerTask(std::shared_ptr<Server> self, std::string line);
  asio::awaitable<tl::expected<void, Error>> handleLine(std::string_view line);
  asio::awaitable<tl::expected<void, Error>> handleRequest(const protocol::McpMessage& message);
  asio::awaitable<tl::expected<void, Error>> send(const protocol::McpResponse& response);
  asio::awaitable<void> drain();
  static Handler findHandler(std::string_view method);

  // Answered here.
  asio::awaitable<HandlerResult> initialize(const protocol::McpMessage& message);
  asio::awaitable<HandlerResult> initialized(const protocol::McpMessage& message);
  asio::awaitable<HandlerResult> promptsList(const protocol::McpMessage& message);
  // Forwarded to the app, results passed through as raw text.
  asio::awaitable<HandlerResult> ping(const protocol::McpMessage& message);
  asio::awaitable<HandlerResult> toolsList(const protocol::McpMessage& message);
  asio::awaitable<HandlerResult> toolsCall(const protocol::McpMessage& message);
  asio::awaitable<HandlerResult> proxy(std::string_view method, std::string_view payload);
  // Translated between the MCP shapes and the app's.
  asio::awaitable<HandlerResult> resourcesList(const protocol::McpMessage& message);
  asio::awaitable<HandlerResult> resourcesRead(const protocol::McpMessage& message);

  asio::any_io_executor executor_;
  Streams streams_;
  std::string socketPath_;
  std::shared_ptr<CancelSignal> cancel_;
  LineWriter stdout_;
  std::shared_ptr<LineWriter> stderr_;  // shared with the AppClient's log
  std::shared_ptr<AppClient> client_;
  std::size_t runningHandlers_ = 0;
  asio::steady_timer handlersDone_;
};

}  // namespace bridge
