// The connection to the Velmarin app: dialling, the reader task, the pending requests and
// the request exchange.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "bridge/async_mutex.hpp"
#include "bridge/config.hpp"
#include "bridge/context.hpp"
#include "bridge/errors.hpp"
#include "bridge/pending.hpp"
#include "bridge/util.hpp"
#include "transport/dial_unix.hpp"

namespace bridge {

/// Writes one diagnostic message (the log adds its prefix and line feed).
using LogFunc = std::function<void(std::string_view message)>;

/// One connection to the app at a time, shared by every request; replies are routed back
/// by request identifier, in any order.
///
/// All of it runs on the one event-loop thread, so the connection handle and the pending
/// table need no lock: no coroutine can be suspended while holding them half-changed. Only
/// the writing of a request line can suspend, and `writeMu` keeps lines whole.
class AppClient {
 public:
  AppClient(asio::any_io_executor executor, Config config, transport::DialFunc dial, LogFunc log);
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;
  ~AppClient();

  /// Makes sure a connection is stored; dials at most once, with a 5 s deadline.
  asio::awaitable<tl::expected<void, Error>> Connect(Context& ctx);
  /// Makes sure a connection is stored; dials up to three times, back to back.
  asio::awaitable<tl::expected<void, Error>> ensureConnected(Context& ctx);
  /// Drops and closes the current connection; its reader task then fails what waits on it.
  void Disconnect();

  /// Sends one request to the app and waits for its reply, its time limit or cancellation.
  /// Returns the exact text of the app's result ("null" when it sent none), a BridgeError
  /// for an app error object, or a plain error.
  asio::awaitable<tl::expected<RawJSON, Error>> Request(Context& ctx, std::string_view method,
                                                        std::string_view payload);

  /// "Bearer " and the token, read afresh from the token file.
  tl::expected<std::string, Error> authorizationHeader() const;

  /// Writes one whole line on `conn`, giving up after `timeout`. Lines never interleave.
  asio::awaitable<tl::expected<void, Error>> writeLine(transport::ConnectionPtr conn, std::string_view line,
                                                       std::chrono::milliseconds timeout);

  /// Ends `conn`: forgets it if it is still the stored connection, fails every request
  /// written on it with `err`, and closes it.
  void closeConn(const transport::ConnectionPtr& conn, const Error& err);
  /// Drops the pending entry for `id`, if it is still there.
  void removePending(std::string_view id);
  /// Hands a reply to the request waiting for `id`; drops it when none waits.
  void resolve(std::string_view id, bridgeResponseResult result);

  /// True while a connection is stored.
  bool connected() const { return conn_ != nullptr; }
  /// How many requests wait for a reply.
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  class Waiter;

  asio::awaitable<void> readLoop(transport::ConnectionPtr conn);
  void handleReplyLine(std::string line);
  void closeConnWithReadError(const transport::ConnectionPtr& conn, std::error_code ec);

  asio::any_io_executor executor_;
  Config config_;
  transport::DialFunc dial_;
  LogFunc log_;
  AsyncMutex writeMu_;
  transport::ConnectionPtr conn_;
  PendingTable pending_;
};

/// A client with no connection and no pending requests.
std::unique_ptr<AppClient> NewAppClient(asio::any_io_executor executor, Config config, transport::DialFunc dial,
                                        LogFunc log);

}  // namespace bridge
