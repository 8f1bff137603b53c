// The stdio side: reads the host's lines, answers each request with one line, and forwards
// what the app serves through the AppClient.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "bridge/app_client.hpp"
#include "transport/cancel_signal.hpp"
#include "bridge/error.hpp"
#include "bridge/limits.hpp"
#include "bridge/log_line.hpp"
#include "bridge/start_options.hpp"
#include "protocol/mcp_message.hpp"
#include "protocol/routing.hpp"
#include "transport/line_writer.hpp"
#include "transport/loop_event.hpp"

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
  /// How the writers of `out` and `err` start their threads, when they need them.
  transport::ThreadStarter startThread = transport::startDetachedThread;
};

/// The MCP server of one run. Its owner keeps it for as long as the loop runs; the requests
/// it forwards refer to it.
///
/// Every complete input line is handled as soon as it is read, all of a batch in one turn
/// of the loop: local answers at once, forwarded requests by handing their line to the
/// AppClient, whose outcome then produces the response. Nothing waits per request. Response
/// lines go out in the order they are finished, through one LineWriter; log lines through
/// another. While the host leaves Limits::heldOutputBytes of responses unread, neither the
/// app's replies nor standard input are read; past Limits::queuedLogBytes of unwritten log
/// lines, further ones are dropped and counted.
class Server {
 public:
  /// A server over `streams` whose AppClient is configured by `options`, with the bounds of
  /// `limits`, and what the optional variables ask for in `start`.
  Server(asio::any_io_executor executor, Streams streams, AppClientOptions options, Limits limits = {},
         StartOptions start = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Connects to the app (unless StartOptions::connect waits for the first forwarded
  /// request), then serves until the end of input, an input error or cancellation. Fails
  /// only when the app cannot be reached at start.
  asio::awaitable<tl::expected<void, Error>> run();
  /// Ends the run at once (SIGINT, SIGTERM): waits are cut short, nothing more is read, and
  /// no response line begins; the one going out, if any, is left to flushResponses.
  void cancel() { cancel_->cancel(); }

  /// Writes logLine(message) to standard error in one write, without waiting.
  void log(std::string_view message);
  /// Formats a log message, then logs it.
  template <class Arg, class... Args>
  void log(fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
    log(std::string_view(fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...)));
  }
  /// Waits until the log lines written so far are out, or for `grace` at most (on the
  /// clock of the time limits).
  void flushLog(std::chrono::milliseconds grace) { stderr_.flush(client_->clock(), client_->clock().now() + grace); }
  /// Once the loop has stopped: waits until the responses are out, or for `grace` at most.
  /// After cancel() that is at most the rest of the line that was going out.
  void flushResponses(std::chrono::milliseconds grace) {
    if (stdout_) stdout_->flush(client_->clock(), client_->clock().now() + grace);
  }

 private:
  class Forwarded;
  using HandlerResult = tl::expected<protocol::McpResult, Error>;

  void logStart();
  void handleLine(std::string_view line);
  void handleRequest(const protocol::McpMessage& message);
  void forward(std::string_view id, protocol::Forward route);
  void finishForwarded(const Forwarded& call, CallOutcome& outcome);
  void answer(std::string_view id, HandlerResult result);
  void answerWithResult(std::string_view id, AppResult& result);
  /// Answers with a long result written from a block; false (nothing pushed) when its
  /// escapes need more room than the block has.
  bool answerFromBlock(std::string_view id, std::string_view text);
  void answerWithList(const Forwarded& call, const AppResult& result);
  void answerOutOfMemory(std::string_view id);
  void reportLostResponses(std::error_code error, std::size_t lines);
  void logFinished(const Forwarded& call, const Error* failure);
  void logAppEvent(const AppEvent& event);
  Excerpt outside(std::string_view value) const { return excerpt(value, limits_.loggedValueBytes); }
  asio::awaitable<void> drain();

  asio::any_io_executor executor_;
  Streams streams_;
  std::string socketPath_;
  std::size_t maxReplyLine_;  // also the longest "resources/list" answer written
  AppClientOptions clientOptions_;  // until run() makes the client
  Limits limits_;
  Diagnostics diagnostics_;
  ConnectMode connect_;
  std::vector<IgnoredSetting> ignored_;  // logged at start
  std::shared_ptr<transport::CancelSignal> cancel_;
  transport::LineWriter stderr_;
  std::optional<transport::LineWriter> stdout_;
  std::string responseBuffer_;  // where pass-through responses are built, reused
  std::shared_ptr<AppClient> client_;
  std::size_t forwardedInFlight_ = 0;
  transport::LoopEvent forwardedDone_;
};

}  // namespace bridge
