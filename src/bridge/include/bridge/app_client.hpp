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
#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "bridge/cancel_signal.hpp"
#include "bridge/error.hpp"
#include "bridge/pending_table.hpp"
#include "json/raw_json.hpp"
#include "protocol/method_timeouts.hpp"
#include "transport/dial.hpp"

namespace bridge {

class AsyncMutex;

/// Writes one diagnostic message (the log adds its prefix and line feed).
using LogFunc = std::function<void(std::string_view message)>;

/// Opens a connection to the app's socket, as transport::dialUnix does; tests replace it.
using Dialer = std::function<asio::awaitable<tl::expected<transport::UnixSocket, asio::error_code>>(
    std::string path, asio::steady_timer& deadline)>;

/// Everything an AppClient is told at construction.
struct AppClientOptions {
  /// Where the app listens.
  std::string socketPath;
  /// The file that holds the token, read afresh for every request.
  std::string tokenPath;
  /// The time limit of each app method.
  protocol::MethodTimeouts timeouts;
  /// How long one dial may take.
  std::chrono::milliseconds dialTimeout{5000};
  /// How to dial.
  Dialer dial = transport::dialUnix;
};

/// One connection to the app at a time, shared by every request; replies are routed back
/// by request identifier, in any order. Lives in a shared_ptr: its reader task owns a share.
class AppClient : public std::enable_shared_from_this<AppClient> {
 public:
  AppClient(asio::any_io_executor executor, AppClientOptions options, std::shared_ptr<CancelSignal> cancel,
            LogFunc log);
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;
  ~AppClient();

  /// Makes sure a connection is stored; dials at most once.
  asio::awaitable<tl::expected<void, Error>> connect();
  /// Sends one request to the app and waits for its reply, its time limit or cancellation.
  /// Returns the exact text of the app's result ("null" when it sent none), or an error
  /// (carrying the app's error object when the app refused).
  asio::awaitable<tl::expected<json::RawJson, Error>> request(std::string_view method, std::string_view payload);
  /// Drops and closes the current connection; its reader task then fails what waits on it.
  void disconnect();

  /// True while a connection is stored.
  bool connected() const { return conn_ != nullptr; }
  /// How many requests wait for a reply.
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;
  class Waiter;

  asio::awaitable<tl::expected<void, Error>> ensureConnected();
  tl::expected<std::string, Error> authorizationHeader() const;
  asio::awaitable<tl::expected<void, Error>> writeLine(ConnectionPtr conn, std::string_view line,
                                                       std::chrono::milliseconds timeout);
  static asio::awaitable<void> readLoop(std::shared_ptr<AppClient> self, ConnectionPtr conn);
  void handleReplyLine(std::string line);
  void closeConnection(const ConnectionPtr& conn, const Error& err);
  void closeConnectionWithReadError(const ConnectionPtr& conn, asio::error_code ec);

  asio::any_io_executor executor_;
  AppClientOptions options_;
  std::shared_ptr<CancelSignal> cancel_;
  LogFunc log_;
  std::unique_ptr<AsyncMutex> writeMutex_;
  ConnectionPtr conn_;
  PendingTable pending_;
};

}  // namespace bridge
