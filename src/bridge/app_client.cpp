#include "bridge/app_client.hpp"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "async_mutex.hpp"
#include "bridge/config.hpp"
#include "bridge/socket_path.hpp"
#include "bridge/spawn.hpp"
#include "bridge/uuid.hpp"
#include "protocol/app_message.hpp"
#include "transport/as_tuple.hpp"

namespace bridge {

using namespace asio::experimental::awaitable_operators;
using transport::useTuple;

namespace {

constexpr int kConnectAttempts = 3;
// Reads from the socket go through a buffer of this size; longer lines are gathered.
constexpr std::size_t kReadBufferSize = 4096;
// After this many reads in a row without waiting, the reader lets other tasks run.
constexpr int kReadsBeforeYield = 16;

const char* const kNotConnected = "Not connected to Velmarin app";

// Why a dial failed, in the words of the start-up fatal line.
std::string dialFailure(asio::error_code ec, const std::string& socketPath) {
  if (ec == asio::error::timed_out) return "i/o timeout";
  // The system's own words for this ("File name too long") name no limit.
  if (ec == asio::error::name_too_long) return socketPathTooLong(socketPath.size());
  return ec.message();
}

}  // namespace

/// One connection to the app. Handles are shared and compared by identity; closing it makes
/// a read or write pending on it fail at once.
struct AppClient::Connection {
  explicit Connection(transport::UnixSocket s) : socket(std::move(s)) {}
  void close() {
    asio::error_code ignored;
    socket.close(ignored);
  }
  transport::UnixSocket socket;
};

/// One waiting request: where its result lands, and the one timer that serves as both its
/// time limit and its wake-up. It alone takes its entry out of the pending table when it
/// stops waiting without a delivery.
class AppClient::Waiter final : public ReplySlot {
 public:
  Waiter(PendingTable& pending, asio::any_io_executor executor)
      : timer(std::move(executor), std::chrono::steady_clock::time_point::max()), pending_(pending) {}
  ~Waiter() override {
    if (!id_.empty() && !result) pending_.remove(id_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void registerAs(std::string id, const ConnectionPtr& conn) {
    id_ = std::move(id);
    pending_.add(id_, conn.get(), this);
  }
  void deliver(ReplyOutcome delivered) override {
    result = std::move(delivered);
    timer.cancel();
  }

  /// Fires at the time limit, or earlier to wake the request for a result or cancellation.
  asio::steady_timer timer;
  /// The delivered outcome, once there is one.
  std::optional<ReplyOutcome> result;

 private:
  PendingTable& pending_;
  std::string id_;
};

AppClient::AppClient(asio::any_io_executor executor, AppClientOptions options, std::shared_ptr<CancelSignal> cancel,
                     LogFunc log)
    : executor_(executor),
      options_(std::move(options)),
      cancel_(std::move(cancel)),
      log_(std::move(log)),
      writeMutex_(std::make_unique<AsyncMutex>(executor)) {}

AppClient::~AppClient() { disconnect(); }

asio::awaitable<tl::expected<void, Error>> AppClient::connect() {
  if (conn_) co_return tl::expected<void, Error>{};
  if (cancel_->cancelled()) co_return tl::unexpected(Error{kCancelledMessage});
  asio::steady_timer deadline(executor_, options_.dialTimeout);
  auto onCancel = cancel_->onCancel([&deadline] { deadline.cancel(); });
  auto dialed = co_await options_.dial(options_.socketPath, deadline);
  if (!dialed) {
    if (dialed.error() == asio::error::operation_aborted) co_return tl::unexpected(Error{kCancelledMessage});
    co_return tl::unexpected(
        Error{fmt::format("dial unix {}: {}", options_.socketPath, dialFailure(dialed.error(), options_.socketPath))});
  }
  auto conn = std::make_shared<Connection>(std::move(*dialed));
  if (conn_) {
    // Another task connected while we dialled; its connection stays.
    conn->close();
    co_return tl::expected<void, Error>{};
  }
  conn_ = conn;
  asio::co_spawn(executor_, readLoop(shared_from_this(), conn_), rethrowUnexpected);
  co_return tl::expected<void, Error>{};
}

asio::awaitable<tl::expected<void, Error>> AppClient::ensureConnected() {
  if (conn_) co_return tl::expected<void, Error>{};
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (co_await connect()) co_return tl::expected<void, Error>{};
  }
  co_return tl::unexpected(Error{kNotConnected});
}

void AppClient::disconnect() {
  if (ConnectionPtr conn = std::exchange(conn_, nullptr)) conn->close();
}

void AppClient::closeConnection(const ConnectionPtr& conn, const Error& err) {
  if (conn_ == conn) conn_.reset();
  // Only the requests written on this connection lose their reply; requests already
  // written on a newer connection are still answered there.
  pending_.failConnection(conn.get(), err);
  conn->close();
}

asio::awaitable<void> AppClient::readLoop(std::shared_ptr<AppClient> self, ConnectionPtr conn) {
  std::array<char, kReadBufferSize> buffer{};
  std::string partial;  // a line that spans several reads
  int readsWithoutWaiting = 0;
  for (;;) {
    asio::error_code ec;
    std::size_t n = conn->socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      readsWithoutWaiting = 0;
      auto [waitError] = co_await conn->socket.async_wait(asio::socket_base::wait_read, useTuple);
      if (waitError) {
        self->closeConnectionWithReadError(conn, waitError);
        co_return;
      }
      continue;
    }
    if (ec) {
      // Bytes after the last line feed are dropped unparsed.
      self->closeConnectionWithReadError(conn, ec);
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
        self->handleReplyLine(std::string(data.substr(0, lf)));
      } else {
        partial.append(data.substr(0, lf));
        self->handleReplyLine(std::exchange(partial, std::string()));
      }
      data.remove_prefix(lf + 1);
    }
    if (++readsWithoutWaiting == kReadsBeforeYield) {
      readsWithoutWaiting = 0;
      co_await asio::post(self->executor_, asio::use_awaitable);
    }
  }
}

void AppClient::handleReplyLine(std::string line) {
  std::string_view trimmed = json::trimJsonSpace(line);
  if (trimmed.empty()) return;
  auto reply = protocol::readAppReply(trimmed);
  if (!reply) {
    log_(fmt::format("Failed to parse bridge response: {}", reply.error().message()));
    return;
  }
  ReplyOutcome outcome;
  outcome.appError = std::move(reply->error);
  if (reply->result) {
    // The result keeps the line and its place in it, so it travels on without a copy.
    auto offset = static_cast<std::size_t>(reply->result->data() - line.data());
    std::size_t size = reply->result->size();
    outcome.result.emplace(std::move(line), offset, size);
  }
  pending_.resolve(reply->id, std::move(outcome));
}

void AppClient::closeConnectionWithReadError(const ConnectionPtr& conn, asio::error_code ec) {
  if (!ec || ec == asio::error::eof) {
    closeConnection(conn, Error{"Socket closed"});
    return;
  }
  closeConnection(conn, Error{fmt::format("read unix {}: {}", options_.socketPath, ec.message())});
}

tl::expected<std::string, Error> AppClient::authorizationHeader() const {
  auto token = readTokenFile(options_.tokenPath);
  if (!token) return tl::unexpected(token.error());
  return "Bearer " + *token;
}

asio::awaitable<tl::expected<void, Error>> AppClient::writeLine(ConnectionPtr conn, std::string_view line,
                                                                std::chrono::milliseconds timeout) {
  auto writing = co_await writeMutex_->lock();
  auto writeError = [this](asio::error_code ec) {
    return Error{fmt::format("write unix {}: {}", options_.socketPath, ec.message())};
  };

  // Most lines fit in the socket's buffer at once: hand them over without a timer.
  asio::error_code ec;
  std::size_t written = conn->socket.write_some(asio::buffer(line), ec);
  if (ec && ec != asio::error::would_block) co_return tl::unexpected(writeError(ec));
  if (written == line.size()) co_return tl::expected<void, Error>{};

  // The app reads slower than we write: wait for room, up to the deadline.
  asio::steady_timer deadline(executor_, timeout);
  auto outcome = co_await (asio::async_write(conn->socket, asio::buffer(line.substr(written)), useTuple) ||
                           deadline.async_wait(useTuple));
  if (outcome.index() == 1) {
    co_return tl::unexpected(Error{fmt::format("write unix {}: i/o timeout", options_.socketPath)});
  }
  auto [writeEc, n] = std::get<0>(outcome);
  if (writeEc) co_return tl::unexpected(writeError(writeEc));
  if (written + n < line.size()) co_return tl::unexpected(Error{"short write"});
  co_return tl::expected<void, Error>{};
}

asio::awaitable<tl::expected<json::RawJson, Error>> AppClient::request(std::string_view method,
                                                                       std::string_view payload) {
  if (auto connected = co_await ensureConnected(); !connected) co_return tl::unexpected(connected.error());
  auto authorization = authorizationHeader();
  if (!authorization) co_return tl::unexpected(authorization.error());

  const std::string id = newUuid();
  const std::string traceId = newUuid();
  const auto timeout = options_.timeouts.forMethod(method);
  const std::string line = protocol::requestLine({id, method, traceId, *authorization, payload});

  // The connection may have been lost while we dialled or read the token file.
  if (!conn_) co_return tl::unexpected(Error{kNotConnected});
  ConnectionPtr conn = conn_;
  // Registered before the write, so a reply that comes back at once finds its request.
  Waiter waiter(pending_, executor_);
  waiter.registerAs(id, conn);

  if (auto written = co_await writeLine(conn, line, timeout); !written) {
    closeConnection(conn, written.error());
    co_return tl::unexpected(written.error());
  }

  // The time limit starts once the line is written, so the wait gets all of it.
  waiter.timer.expires_after(timeout);
  auto onCancel = cancel_->onCancel([&waiter] { waiter.timer.cancel(); });
  for (;;) {
    // A delivered result, a cancellation and an expired timer can all be there at once; the
    // result is looked at first, so an answer that arrived is never thrown away.
    if (waiter.result) break;
    if (cancel_->cancelled()) co_return tl::unexpected(Error{kCancelledMessage});
    if (std::chrono::steady_clock::now() >= waiter.timer.expiry()) {
      co_return tl::unexpected(Error{fmt::format("Request '{}' timed out after {}ms", method, timeout.count())});
    }
    co_await waiter.timer.async_wait(useTuple);
  }

  ReplyOutcome& outcome = *waiter.result;
  if (outcome.failure) co_return tl::unexpected(std::move(*outcome.failure));
  if (outcome.appError) co_return tl::unexpected(Error(std::move(*outcome.appError)));
  if (!outcome.result) co_return json::RawJson(std::string("null"));
  co_return std::move(*outcome.result);
}

}  // namespace bridge
