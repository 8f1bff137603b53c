#include "bridge/client.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "bridge/timeouts.hpp"
#include "bridge/types.hpp"

namespace bridge {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;
using transport::ConnectionPtr;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr int kConnectAttempts = 3;
// Reads from the socket go through a buffer of this size; longer lines are gathered.
constexpr std::size_t kReadBufferSize = 4096;
// After this many reads in a row without waiting, the reader lets other tasks run.
constexpr int kReadsBeforeYield = 16;

const char* const kNotConnected = "Not connected to Velmarin app";

void closeQuietly(const ConnectionPtr& conn) {
  std::error_code ignored;
  conn->socket.close(ignored);
}


}  // namespace

/// One waiting request: where its result lands, and the one timer that serves as both its
/// time limit and its wake-up. Leaves the pending table if it is destroyed still there.
class AppClient::Waiter final : public ReplySlot {
 public:
  Waiter(AppClient& client, asio::any_io_executor executor)
      : timer(std::move(executor), std::chrono::steady_clock::time_point::max()), client_(client) {}
  ~Waiter() override {
    if (!id_.empty() && !result) client_.removePending(id_);
  }

  void registerAs(std::string id, const ConnectionPtr& conn) {
    id_ = std::move(id);
    client_.pending_.add(id_, conn.get(), this);
  }
  void deliver(bridgeResponseResult delivered) override {
    result = std::move(delivered);
    timer.cancel();
  }

  /// Fires at the time limit, or earlier to wake the request for a result or cancellation.
  asio::steady_timer timer;
  /// The delivered outcome, once there is one.
  std::optional<bridgeResponseResult> result;

 private:
  AppClient& client_;
  std::string id_;
};

AppClient::AppClient(asio::any_io_executor executor, Config config, transport::DialFunc dial, LogFunc log)
    : executor_(executor),
      config_(std::move(config)),
      dial_(std::move(dial)),
      log_(std::move(log)),
      writeMu_(executor) {}

AppClient::~AppClient() { Disconnect(); }

std::unique_ptr<AppClient> NewAppClient(asio::any_io_executor executor, Config config, transport::DialFunc dial,
                                        LogFunc log) {
  return std::make_unique<AppClient>(std::move(executor), std::move(config), std::move(dial), std::move(log));
}

asio::awaitable<tl::expected<void, Error>> AppClient::Connect(Context& ctx) {
  if (conn_) co_return tl::expected<void, Error>{};
  auto dialed = co_await dial_(ctx, std::chrono::steady_clock::now() + kDialTimeout, config_.SocketPath);
  if (!dialed) co_return tl::unexpected(dialed.error());
  if (conn_) {
    // Another task connected while we dialled; its connection stays.
    closeQuietly(*dialed);
    co_return tl::expected<void, Error>{};
  }
  conn_ = *dialed;
  asio::co_spawn(executor_, readLoop(conn_), rethrowUnexpected);
  co_return tl::expected<void, Error>{};
}

asio::awaitable<tl::expected<void, Error>> AppClient::ensureConnected(Context& ctx) {
  if (conn_) co_return tl::expected<void, Error>{};
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (co_await Connect(ctx)) co_return tl::expected<void, Error>{};
  }
  co_return tl::unexpected(Error(kNotConnected));
}

void AppClient::Disconnect() {
  if (ConnectionPtr conn = std::exchange(conn_, nullptr)) closeQuietly(conn);
}

void AppClient::closeConn(const ConnectionPtr& conn, const Error& err) {
  if (conn_ == conn) conn_.reset();
  // Only the requests written on this connection lose their reply; requests already
  // written on a newer connection are still answered there.
  pending_.failConnection(conn.get(), err);
  closeQuietly(conn);
}

void AppClient::removePending(std::string_view id) { pending_.remove(id); }

void AppClient::resolve(std::string_view id, bridgeResponseResult result) { pending_.resolve(id, std::move(result)); }

asio::awaitable<void> AppClient::readLoop(ConnectionPtr conn) {
  std::array<char, kReadBufferSize> buffer{};
  std::string partial;  // a line that spans several reads
  int readsWithoutWaiting = 0;
  for (;;) {
    std::error_code ec;
    std::size_t n = conn->socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      readsWithoutWaiting = 0;
      auto [waitError] = co_await conn->socket.async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
      if (waitError) {
        closeConnWithReadError(conn, waitError);
        co_return;
      }
      continue;
    }
    if (ec) {
      // Bytes after the last line feed are dropped unparsed.
      closeConnWithReadError(conn, ec);
      co_return;
    }
    std::string_view data(buffer.data(), n);
    while (!data.empty()) {
      std::size_t lf = data.find('\n');
      if (lf == std::string_view::npos) {
        partial.append(data);
        break;
      }
      if (partial.empty()) {
        handleReplyLine(std::string(data.substr(0, lf)));
      } else {
        partial.append(data.substr(0, lf));
        handleReplyLine(std::exchange(partial, std::string()));
      }
      data.remove_prefix(lf + 1);
    }
    if (++readsWithoutWaiting == kReadsBeforeYield) {
      readsWithoutWaiting = 0;
      co_await asio::post(executor_, asio::use_awaitable);
    }
  }
}

void AppClient::handleReplyLine(std::string line) {
  std::string_view trimmed = trimBytes(line);
  if (trimmed.empty()) return;
  auto response = readBridgeResponse(trimmed);
  if (!response) {
    log_(fmt::format("Failed to parse bridge response: {}", response.error().message));
    return;
  }
  bridgeResponseResult result;
  result.appError = std::move(response->Error);
  std::string id = std::move(response->ID);
  if (response->Result) {
    // The result keeps the line and its place in it, so it travels on without a copy.
    auto offset = static_cast<std::size_t>(response->Result->data() - line.data());
    std::size_t size = response->Result->size();
    result.result.emplace(std::move(line), offset, size);
  }
  resolve(id, std::move(result));
}

void AppClient::closeConnWithReadError(const ConnectionPtr& conn, std::error_code ec) {
  if (!ec || ec == asio::error::eof) {
    closeConn(conn, Error("Socket closed", ec));
    return;
  }
  closeConn(conn, Error(fmt::format("read unix {}: {}", config_.SocketPath, ec.message()), ec));
}

tl::expected<std::string, Error> AppClient::authorizationHeader() const {
  std::string token = config_.Token;
  if (!config_.TokenPath.empty()) {
    auto fresh = readTokenFile(config_.TokenPath);
    if (!fresh) return tl::unexpected(fresh.error());
    token = std::move(*fresh);
  }
  return "Bearer " + token;
}

asio::awaitable<tl::expected<void, Error>> AppClient::writeLine(ConnectionPtr conn, std::string_view line,
                                                                std::chrono::milliseconds timeout) {
  auto writing = co_await writeMu_.lock();
  auto writeError = [this](std::error_code ec) {
    return Error(fmt::format("write unix {}: {}", config_.SocketPath, ec.message()), ec);
  };

  // Most lines fit in the socket's buffer at once: hand them over without a timer.
  std::error_code ec;
  std::size_t written = conn->socket.write_some(asio::buffer(line), ec);
  if (ec && ec != asio::error::would_block) co_return tl::unexpected(writeError(ec));
  if (written == line.size()) co_return tl::expected<void, Error>{};

  // The app reads slower than we write: wait for room, up to the deadline.
  asio::steady_timer deadline(executor_, timeout);
  auto outcome =
      co_await (asio::async_write(conn->socket, asio::buffer(line.substr(written)), as_tuple(asio::use_awaitable)) ||
                deadline.async_wait(as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    co_return tl::unexpected(Error(fmt::format("write unix {}: i/o timeout", config_.SocketPath)));
  }
  auto [writeEc, n] = std::get<0>(outcome);
  if (writeEc) co_return tl::unexpected(writeError(writeEc));
  if (written + n < line.size()) co_return tl::unexpected(Error("short write"));
  co_return tl::expected<void, Error>{};
}

asio::awaitable<tl::expected<RawJSON, Error>> AppClient::Request(Context& ctx, std::string_view method,
                                                                 std::string_view payload) {
  if (auto connected = co_await ensureConnected(ctx); !connected) co_return tl::unexpected(connected.error());
  auto authorization = authorizationHeader();
  if (!authorization) co_return tl::unexpected(authorization.error());

  BridgeRequest request;
  request.ID = newUUID();
  request.Params.TraceID = newUUID();
  request.Method = std::string(method);
  request.Params.Authorization = std::move(*authorization);
  request.Params.Payload = payload;
  const auto timeout = timeoutForMethod(method);
  const std::string line = requestLine(request);

  // The connection may have been lost while we dialled or read the token file.
  if (!conn_) co_return tl::unexpected(Error(kNotConnected));
  ConnectionPtr conn = conn_;
  // Registered before the write, so a reply that comes back at once finds its request.
  Waiter waiter(*this, executor_);
  waiter.registerAs(request.ID, conn);

  if (auto written = co_await writeLine(conn, line, timeout); !written) {
    removePending(request.ID);
    closeConn(conn, written.error());
    co_return tl::unexpected(written.error());
  }

  // The time limit starts once the line is written, so the wait gets all of it.
  waiter.timer.expires_after(timeout);
  auto onCancel = ctx.onCancel([&waiter] { waiter.timer.cancel(); });
  for (;;) {
    // A delivered result, a cancellation and an expired timer can all be there at once; the
    // result is looked at first, so an answer that arrived is never thrown away.
    if (waiter.result) break;
    if (ctx.cancelled()) {
      removePending(request.ID);
      co_return tl::unexpected(Context::err());
    }
    if (std::chrono::steady_clock::now() >= waiter.timer.expiry()) {
      removePending(request.ID);
      co_return tl::unexpected(Error(fmt::format("Request '{}' timed out after {}ms", method, timeout.count())));
    }
    co_await waiter.timer.async_wait(as_tuple(asio::use_awaitable));
  }

  bridgeResponseResult& outcome = *waiter.result;
  if (outcome.err) co_return tl::unexpected(std::move(*outcome.err));
  if (outcome.appError) {
    const BridgeAppError& appError = *outcome.appError;
    co_return tl::unexpected(Error(NewBridgeError(appError.Code, MapErrorCode(appError.Code), appError.Message)));
  }
  if (!outcome.result) co_return RawJSON(std::string("null"));
  co_return std::move(*outcome.result);
}

}  // namespace bridge
