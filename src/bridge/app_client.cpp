#include "bridge/app_client.hpp"

#include <new>
#include <optional>
#include <span>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "bridge/reply_dispatch.hpp"
#include "peer_check.hpp"
#include "protocol/app_message.hpp"
#include "transport/as_tuple.hpp"
#include "transport/connection_engine.hpp"
#include "transport/error.hpp"
#include "transport/loop_event.hpp"
#include "transport/socket_path.hpp"
#include "transport/spawn.hpp"
#include "transport/wipe.hpp"

namespace bridge {

using transport::LineFramer;
using transport::rethrowUnexpected;
using transport::socketPathTooLong;
using transport::useTuple;
using transport::wipe;
using TimePoint = transport::AlarmClock::TimePoint;

namespace {

constexpr int kConnectAttempts = 3;

const char* const kNotConnected = "Not connected to Velmarin app";
const char* const kNotReading = "Velmarin app is not reading requests";
const char* const kTooMuchInFlight = "Too many requests waiting for the Velmarin app";

// Why a dial failed, in the words of the start-up fatal line.
std::string dialFailure(asio::error_code ec, const std::string& socketPath) {
  if (ec == asio::error::timed_out) return "i/o timeout";
  // The system's own words for this ("File name too long") name no limit.
  if (ec == asio::error::name_too_long) return socketPathTooLong(socketPath.size());
  return ec.message();
}

}  // namespace

/// One connection to the app and what travels on it, known to the pending table by its id;
/// closing it makes a read or write pending on it fail at once.
struct AppClient::Connection {
  Connection(transport::UnixSocket s, ConnectionId connectionId, std::size_t maxReplyLine,
             std::shared_ptr<transport::Gate> readGate)
      : socket(std::move(s)),
        id(connectionId),
        engine(transport::replyLines(maxReplyLine), std::move(readGate)),
        wake(socket.get_executor()) {}

  void close() {
    asio::error_code ignored;
    socket.close(ignored);
    engine.close();
    wake.notify();
  }

  transport::UnixSocket socket;
  /// Counts connections up from 1: the calls of one are never taken for another's.
  ConnectionId id;
  /// The request lines not yet sent, the reply bytes not yet handled, and what the writer
  /// and the reader do next.
  transport::ConnectionEngine engine;
  /// The writer sleeps here while nothing is queued.
  transport::LoopEvent wake;
};

/// A dial in flight: its time limit and how to stop it, its outcome once there, and the
/// event its joiners wait on.
struct AppClient::Dial {
  Dial(const asio::any_io_executor& executor, TimePoint until) : deadline(until), stop(executor), done(executor) {}
  TimePoint deadline;
  transport::DialStop stop;
  transport::LoopEvent done;
  std::optional<tl::expected<void, Error>> result;
};

AppClient::AppClient(asio::any_io_executor executor, AppClientOptions options, std::shared_ptr<transport::CancelSignal> cancel,
                     LogFunc log)
    : executor_(executor),
      options_(std::move(options)),
      cancel_(std::move(cancel)),
      log_(std::move(log)),
      tokens_(executor, options_.tokenPath),
      replyTexts_{[this](std::string& text) { tokens_.hideIn(text); }, options_.onEvent != nullptr},
      clock_(options_.clock(executor, [this] { onAlarm(); })),
      onCancel_(cancel_->onCancel([this] { failAll(cancelledError()); })) {}

AppClient::~AppClient() { disconnect(); }

// ---- Connecting ----

asio::awaitable<tl::expected<void, Error>> AppClient::connect() {
  if (conn_) co_return tl::expected<void, Error>{};
  if (cancel_->cancelled()) co_return tl::unexpected(cancelledError());
  if (std::shared_ptr<Dial> dial = dial_) {
    // One dial serves every request that needs a connection while it runs.
    while (!dial->result) co_await dial->done.wait();
    co_return *dial->result;
  }
  // The dial's limit is kept by the alarm of the time limits, on the same clock.
  auto dial = std::make_shared<Dial>(executor_, clock_->now() + options_.dialTimeout);
  dial_ = dial;
  armAlarm(dial->deadline);
  auto dialed = co_await dialOnce(*dial);
  dial->result = dialed;
  dial_.reset();
  dial->done.notify();
  co_return dialed;
}

asio::awaitable<tl::expected<void, Error>> AppClient::dialOnce(Dial& dial) {
  auto onCancel = cancel_->onCancel([&dial] { dial.stop.stop(asio::error::operation_aborted); });
  auto dialed = co_await options_.dial(options_.socketPath, dial.stop);
  if (!dialed) {
    if (dialed.error() == asio::error::operation_aborted) {
      co_return tl::unexpected(cancelledError());
    }
    Error failed{ErrorKind::dialFailed,
                 fmt::format("dial unix {}: {}", options_.socketPath, dialFailure(dialed.error(), options_.socketPath)),
                 dialed.error()};
    tell(AppEvent::Kind::dialFailed, failed.message);
    co_return tl::unexpected(std::move(failed));
  }
  // Every request line carries the token: an app of another user gets none of them.
  if (auto trusted = checkAppPeer(*dialed, options_.socketPath); !trusted) {
    tell(AppEvent::Kind::dialFailed, trusted.error().message);
    co_return tl::unexpected(trusted.error());
  }
  lastConnection_ = lastConnection_.next();
  auto conn =
      std::make_shared<Connection>(std::move(*dialed), lastConnection_, options_.maxReplyLine, options_.readGate);
  if (conn_) {
    conn->close();  // connected meanwhile; that connection stays
    co_return tl::expected<void, Error>{};
  }
  conn_ = conn;
  tell(AppEvent::Kind::connected);
  asio::co_spawn(executor_, writeLoop(shared_from_this(), conn), rethrowUnexpected);
  asio::co_spawn(executor_, readLoop(shared_from_this(), conn), rethrowUnexpected);
  co_return tl::expected<void, Error>{};
}

asio::awaitable<tl::expected<void, Error>> AppClient::ensureConnected() {
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    if (conn_) break;
    auto connected = co_await connect();
    if (connected) break;
  }
  if (conn_) co_return tl::expected<void, Error>{};
  co_return tl::unexpected(Error{ErrorKind::notConnected, kNotConnected});
}

void AppClient::disconnect() {
  if (ConnectionPtr conn = std::exchange(conn_, nullptr)) conn->close();
}

std::size_t AppClient::queuedBytes() const {
  return dialWaitingBytes_ + (conn_ ? conn_->engine.outbox().pending().size() : 0);
}

// ---- Starting requests ----

void AppClient::start(std::string_view method, std::string_view payload, std::unique_ptr<PendingCall> call) {
  if (cancel_->cancelled()) {
    call->complete(tl::unexpected(cancelledError()));
    return;
  }
  // Standard input is read on whatever the app does, so this is where a pile-up stops:
  // the request is answered now instead of holding memory for an app that does not read.
  if (queuedBytes() >= options_.queuedRequestBytes) {
    call->complete(tl::unexpected(Error{ErrorKind::appNotReading, kNotReading}));
    return;
  }
  // Whatever the app does with what it reads (answers slowly, or never), the requests in
  // flight hold no more than their bound: past it, a request is answered now.
  if (inFlightBytes() >= options_.inFlightBytes) {
    call->complete(tl::unexpected(Error{ErrorKind::tooMuchInFlight, kTooMuchInFlight}));
    return;
  }
  charged_ += shareOf(*call);  // until finish()
  try {
    if (!conn_) {
      asio::co_spawn(executor_,
                     startWhenConnected(shared_from_this(), std::string(method), std::string(payload), std::move(call)),
                     rethrowUnexpected);
      // Counted from now, not from when the task starts: the requests that come before it
      // does must see these bytes.
      dialWaitingBytes_ += method.size() + payload.size();
      return;
    }
    send(method, payload, call);
  } catch (const std::bad_alloc&) {
    failOutOfMemory(call);
  }
}

void AppClient::failOutOfMemory(std::unique_ptr<PendingCall>& call) {
  // Only this request fails: its line could not be built or queued.
  log_("Failed to handle MCP message: out of memory");
  if (call) finish(std::move(call), tl::unexpected(outOfMemoryError()));  // unless the table took it
}

void AppClient::finish(std::unique_ptr<PendingCall> call, CallOutcome outcome) {
  // Its share is held until its answer is made and the call is gone.
  const std::size_t share = shareOf(*call);
  call->complete(std::move(outcome));
  call.reset();
  charged_ -= share;
}

asio::awaitable<void> AppClient::startWhenConnected(std::shared_ptr<AppClient> self, std::string method,
                                                    std::string payload, std::unique_ptr<PendingCall> call) {
  // Until its line is queued, the request counts towards the bytes waiting for the app.
  struct CountWaiting {
    std::size_t& total;
    std::size_t bytes;
    ~CountWaiting() { total -= bytes; }
  };
  tl::expected<void, Error> connected;
  {
    CountWaiting counted{self->dialWaitingBytes_, method.size() + payload.size()};
    connected = co_await self->ensureConnected();
  }
  if (!connected) {
    self->finish(std::move(call), tl::unexpected(std::move(connected.error())));
    co_return;
  }
  try {
    self->send(method, payload, call);
  } catch (const std::bad_alloc&) {
    self->failOutOfMemory(call);
  }
}

void AppClient::send(std::string_view method, std::string_view payload, std::unique_ptr<PendingCall>& call) {
  auto authorization = tokens_.authorization();
  if (!authorization) {
    finish(std::move(call), tl::unexpected(std::move(authorization.error())));
    return;
  }
  const Uuid id = uuids_.next();
  const Uuid traceId = uuids_.next();
  call->traceIdChosen(traceId);
  Connection& conn = *conn_;
  {
    std::string line = protocol::requestLine({id.text(), method, traceId.text(), *authorization, payload});
    struct WipeLine {
      std::string& line;
      ~WipeLine() { wipe(line); }
    } wipeLine{line};
    conn.engine.outbox().append(line);
  }
  // Registered as soon as it is queued, so that a reply that comes back at once finds it.
  const QueuedLine queued{id, method, options_.timeouts.forMethod(method), conn.id,
                          conn.engine.outbox().appendedTotal()};
  const std::optional<TimePoint> deadline = pending_.add(call, queued, clock_->now());
  if (call) {
    // Not taken (no memory for the entry): the line still goes out, its reply is dropped.
    finish(std::move(call), tl::unexpected(outOfMemoryError()));
    return;
  }
  if (conn.engine.wakeWriter()) conn.wake.notify();
  if (deadline) armAlarm(*deadline);
}

// ---- The writer: one per connection, one send for everything queued ----

asio::awaitable<void> AppClient::writeLoop(std::shared_ptr<AppClient> self, ConnectionPtr conn) {
  using Kind = transport::ConnectionAction::Kind;
  transport::ConnectionEngine& engine = conn->engine;
  for (transport::ConnectionAction action = engine.nextWrite();;) {
    switch (action.kind) {
      case Kind::send: {
        asio::error_code ec;
        const std::size_t n = conn->socket.write_some(asio::buffer(action.bytes.data(), action.bytes.size()), ec);
        if (ec == asio::error::would_block) {
          action = engine.writeWouldBlock();
        } else if (ec) {
          action = engine.writeFailed(ec);
        } else {
          action = engine.written(n);
          self->linesWritten(*conn);
        }
        break;
      }
      case Kind::waitToWrite: {
        auto [ec] = co_await conn->socket.async_wait(asio::socket_base::wait_write, useTuple);
        action = ec ? engine.writeFailed(ec) : engine.writable();
        break;
      }
      case Kind::waitForRequests:
        co_await conn->wake.wait();
        action = engine.woken();
        break;
      case Kind::fail:
        // The requests queued behind this line fail with the same error.
        self->failConnection(conn->id, self->writeError(action.error));
        co_return;
      default:
        co_return;
    }
  }
}

void AppClient::linesWritten(const Connection& conn) {
  // A request's time limit for its reply starts once its whole line is written, and the
  // next line's limit for its write once the line ahead of it is.
  const auto deadline = pending_.written(conn.id, conn.engine.outbox().consumedTotal(), clock_->now());
  if (deadline) armAlarm(*deadline);
}

// ---- The reader: one per connection ----

asio::awaitable<void> AppClient::readLoop(std::shared_ptr<AppClient> self, ConnectionPtr conn) {
  using Kind = transport::ConnectionAction::Kind;
  transport::ConnectionEngine& engine = conn->engine;
  for (transport::ConnectionAction action = engine.nextRead();;) {
    switch (action.kind) {
      case Kind::waitForGate:
        // Since that wait is the bridge's and not the app's, no time limit runs meanwhile.
        self->holdTimeLimits();
        co_await engine.gate()->waitOpen();
        self->releaseTimeLimits();
        action = engine.gateOpened();
        break;
      case Kind::read:
        try {
          action = readSome(*conn);
        } catch (const std::bad_alloc&) {
          self->failReaderOutOfMemory(conn->id);
          co_return;
        }
        break;
      case Kind::deliverLines:
        try {
          while (const std::optional<std::string_view> line = engine.nextLine()) {
            self->handleReplyLine(*line, engine.replies());
          }
        } catch (const std::bad_alloc&) {
          self->failReaderOutOfMemory(conn->id);
          co_return;
        }
        action = engine.linesDelivered();
        break;
      case Kind::waitToRead: {
        auto [ec] = co_await conn->socket.async_wait(asio::socket_base::wait_read, useTuple);
        action = ec ? engine.readFailed(ec) : engine.readable();
        break;
      }
      case Kind::yield:
        co_await asio::post(self->executor_, asio::use_awaitable);
        action = engine.yielded();
        break;
      case Kind::fail:
        // A connection that failed already has no calls left; one the bridge closed fails
        // its calls with this error.
        self->failConnection(conn->id, self->readError(action.error, engine.replies().policy().maxLine));
        co_return;
      default:
        co_return;
    }
  }
}

transport::ConnectionAction AppClient::readSome(Connection& conn) {
  asio::error_code ec;
  const std::span<char> room = conn.engine.readRoom();
  const std::size_t n = conn.socket.read_some(asio::buffer(room.data(), room.size()), ec);
  if (ec == asio::error::would_block) return conn.engine.readWouldBlock();
  if (ec) return conn.engine.readFailed(ec);
  return conn.engine.bytesRead(n);
}

void AppClient::failReaderOutOfMemory(ConnectionId connection) {
  log_("Failed to handle bridge response: out of memory");
  failConnection(connection, outOfMemoryError());
}

void AppClient::handleReplyLine(std::string_view line, LineFramer& lines) {
  ReplyOutcome reply = dispatchReply(line, pending_, replyTexts_, &lines);
  switch (reply.kind) {
    case ReplyOutcome::Kind::blank:
      return;
    case ReplyOutcome::Kind::unreadable:
      log_("Failed to parse bridge response: " + reply.detail);
      return;
    case ReplyOutcome::Kind::dropped:
      tell(AppEvent::Kind::replyDropped, reply.detail);
      return;
    case ReplyOutcome::Kind::delivered:
      finish(std::move(reply.call), std::move(*reply.outcome));
      return;
  }
}

Error AppClient::writeError(asio::error_code ec) const {
  return Error{ErrorKind::writeFailed, fmt::format("write unix {}: {}", options_.socketPath, ec.message()), ec};
}

Error AppClient::readError(std::error_code ec, std::size_t maxLine) const {
  if (ec == transport::Errc::lineTooLong) {
    return Error{ErrorKind::connectionLost, fmt::format("reply line from the app longer than {} bytes", maxLine)};
  }
  if (!ec || ec == asio::error::eof) return Error{ErrorKind::connectionLost, "Socket closed"};
  return Error{ErrorKind::connectionLost, fmt::format("read unix {}: {}", options_.socketPath, ec.message()), ec};
}

void AppClient::failConnection(ConnectionId connection, const Error& err) {
  if (conn_ && conn_->id == connection) {
    conn_->close();
    conn_.reset();
    tell(AppEvent::Kind::connectionLost, err.message);
  }
  // Only the requests queued on this connection fail; requests already written on a newer
  // connection are still answered there.
  for (auto& call : pending_.takeConnection(connection)) finish(std::move(call), tl::unexpected(err));
}

// ---- Time limits: one alarm for every request ----

void AppClient::holdTimeLimits() { pending_.hold(clock_->now()); }

void AppClient::releaseTimeLimits() {
  if (auto next = pending_.release(clock_->now())) armAlarm(*next);
}

void AppClient::armAlarm(TimePoint deadline) {
  if (deadline >= alarmAt_) return;
  alarmAt_ = deadline;
  clock_->setAlarm(deadline);
}

void AppClient::onAlarm() {
  // Completing calls may let go of every other share of this client.
  const std::shared_ptr<AppClient> self = shared_from_this();
  alarmAt_ = TimePoint::max();
  const TimePoint now = clock_->now();
  stopDialIfDue(now);
  expireDue(now);
  if (auto next = pending_.nextDeadline()) armAlarm(*next);
  if (dial_ && !dial_->stop.reason()) armAlarm(dial_->deadline);
}

void AppClient::stopDialIfDue(TimePoint now) {
  if (dial_ && now >= dial_->deadline) dial_->stop.stop(asio::error::timed_out);
}

void AppClient::expireDue(TimePoint now) {
  while (const std::optional<Expiry> due = pending_.firstExpired(now)) {
    if (due->kind == Expiry::Kind::write) {
      // The line going out has not gone out within its own limit: the app does not read,
      // and everything on its connection fails with it.
      failConnection(due->connection,
                     Error{ErrorKind::writeFailed, fmt::format("write unix {}: i/o timeout", options_.socketPath),
                           make_error_code(asio::error::timed_out)});
      continue;
    }
    // A reply that is late fails its own request only; the connection serves on.
    std::unique_ptr<PendingCall> call = pending_.take(due->call->id());
    Error late{ErrorKind::timedOut,
               fmt::format("Request '{}' timed out after {}ms", call->method(), call->timeout().count())};
    finish(std::move(call), tl::unexpected(std::move(late)));
  }
}

void AppClient::failAll(const Error& err) {
  for (auto& call : pending_.takeAll()) finish(std::move(call), tl::unexpected(err));
}

void AppClient::tell(AppEvent::Kind kind, std::string_view detail) const {
  if (options_.onEvent) options_.onEvent(AppEvent{kind, detail});
}

}  // namespace bridge
