// The connection to the Velmarin app: dialling, the writer and reader tasks, the pending
// requests, their time limits and the bound on request bytes waiting for the app.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "transport/alarm_clock.hpp"
#include "transport/cancel_signal.hpp"
#include "bridge/connection_id.hpp"
#include "bridge/error.hpp"
#include "bridge/limits.hpp"
#include "bridge/pending_table.hpp"
#include "bridge/reply_dispatch.hpp"
#include "bridge/token_cache.hpp"
#include "bridge/uuid.hpp"
#include "json/raw_json.hpp"
#include "protocol/method_timeouts.hpp"
#include "transport/connection_engine.hpp"
#include "transport/dial.hpp"
#include "transport/line_framer.hpp"
#include "transport/loop_event.hpp"

namespace bridge {

/// Writes one diagnostic message (the log adds its prefix and line feed).
using LogFunc = std::function<void(std::string_view message)>;

/// Something that happened on the way to the app, for the diagnostic log.
struct AppEvent {
  /// What happened.
  enum class Kind {
    /// A connection to the app was made.
    connected,
    /// The connection in use failed or the app ended it; `detail` says why.
    connectionLost,
    /// A dial failed; `detail` says why.
    dialFailed,
    /// A reply matched no waiting request (late after its time limit, or for nobody);
    /// `detail` is its id.
    replyDropped,
  };
  /// What happened.
  Kind kind;
  /// Why, or which reply; valid during the call only.
  std::string_view detail;
};

/// Hears of AppEvents, on the loop.
using AppEventFunc = std::function<void(const AppEvent& event)>;

/// Opens a connection to the app's socket, as transport::dialUnix does, giving up when
/// `stop` is told (the dial's time limit ran out, or the run was cancelled); tests replace it.
using Dialer = std::function<asio::awaitable<tl::expected<transport::UnixSocket, asio::error_code>>(
    std::string path, transport::DialStop& stop)>;

/// Everything an AppClient is told at construction.
struct AppClientOptions {
  /// Where the app listens.
  std::string socketPath;
  /// The file that holds the token, read afresh for the requests of each turn of the loop.
  std::string tokenPath;
  /// The time limit of each app method.
  protocol::MethodTimeouts timeouts;
  /// How long one dial may take.
  std::chrono::milliseconds dialTimeout{5000};
  /// How to dial.
  Dialer dial = transport::dialUnix;
  /// The longest reply line accepted; a longer one fails the requests of its connection.
  std::size_t maxReplyLine = transport::kMaxReplyLine;
  /// Request bytes that may wait for the app (unsent, or waiting for a dial); a request
  /// that finds this many waiting is refused at once.
  std::size_t queuedRequestBytes = Limits{}.queuedRequestBytes;
  /// What the requests in flight may hold in all (see Limits::inFlightBytes); a request
  /// that finds this much held is refused at once.
  std::size_t inFlightBytes = Limits{}.inFlightBytes;
  /// The clock of the time limits.
  transport::AlarmClockMaker clock = transport::makeSteadyAlarmClock;
  /// Told of connection events; unset, nothing is told (and nothing is spent on telling).
  AppEventFunc onEvent;
  /// While it is closed, the reader leaves the app's replies in the socket: whoever takes
  /// the results cannot take more yet, and meanwhile no request's time limit runs (the
  /// bridge holds back, not the app). None: replies are always read.
  std::shared_ptr<transport::Gate> readGate;
};

/// One connection to the app at a time, shared by every request; replies are routed back
/// by request identifier, in any order. Lives in a shared_ptr: its tasks own a share.
///
/// Starting a request costs no task and no timer of its own: its line is appended to the
/// connection's outbox, which one writer task sends with one send for everything queued,
/// and its time limit is kept by the pending table under one alarm for all requests.
///
/// Whatever the app does, starting a request never waits: a request is bounded by its own
/// time limit only (see PendingTable), and one that finds queuedRequestBytes waiting for
/// the app is refused ("Velmarin app is not reading requests") rather than queued, as is
/// one that finds the requests in flight holding inFlightBytes ("Too many requests waiting
/// for the Velmarin app"): each request holds its share (PendingCall::heldBytes, the
/// table's bookkeeping) from its start until its outcome is delivered.
///
/// The app's results pass through untouched; every other text from the app that the client
/// passes on (error objects, the ids of dropped replies, why a reply could not be read) has
/// the token hidden first, so that no log line, report or error message shows it.
class AppClient : public std::enable_shared_from_this<AppClient> {
 public:
  AppClient(asio::any_io_executor executor, AppClientOptions options, std::shared_ptr<transport::CancelSignal> cancel,
            LogFunc log);
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;
  ~AppClient();

  /// Makes sure a connection is stored: waits for the dial in flight, or dials once.
  asio::awaitable<tl::expected<void, Error>> connect();
  /// Sends one request to the app; `call` gets its outcome (the app's result, its error,
  /// the time limit or the connection's failure) exactly once, perhaps before this returns.
  /// Without a connection, dials first (three attempts).
  void start(std::string_view method, std::string_view payload, std::unique_ptr<PendingCall> call);
  /// Sends one request to the app and waits for its outcome, which owns the result's text.
  asio::awaitable<tl::expected<json::RawJson, Error>> request(std::string_view method, std::string_view payload) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(tl::expected<json::RawJson, Error>)>(
        [this, method, payload](auto handler) {
          start(method, payload, std::make_unique<ResumeCall<decltype(handler)>>(executor_, std::move(handler)));
        },
        asio::use_awaitable);
  }
  /// Drops and closes the current connection; its reader task then fails what waits on it.
  void disconnect();

  /// True while a connection is stored.
  bool connected() const { return conn_ != nullptr; }
  /// The clock the time limits are counted on; the run's other times are read from it too.
  const transport::AlarmClock& clock() const { return *clock_; }
  /// How many requests wait for a reply.
  std::size_t pendingCount() const { return pending_.size(); }
  /// Request bytes waiting for the app: unsent on the connection, or waiting for a dial.
  std::size_t queuedBytes() const;
  /// What the requests in flight hold, counted against inFlightBytes: their shares and
  /// their lines not yet sent.
  std::size_t inFlightBytes() const { return charged_ + queuedBytes(); }

 private:
  struct Connection;
  struct Dial;
  using ConnectionPtr = std::shared_ptr<Connection>;

  /// A call whose outcome resumes an awaiting coroutine, from a handler of its own.
  template <class Handler>
  class ResumeCall final : public PendingCall {
   public:
    ResumeCall(asio::any_io_executor executor, Handler handler)
        : executor_(std::move(executor)), handler_(std::move(handler)) {}
    std::size_t heldBytes() const override { return sizeof(*this); }
    void complete(CallOutcome outcome) override {
      tl::expected<json::RawJson, Error> owned = tl::unexpected(outOfMemoryError());
      try {
        owned = outcome.map([](const AppResult& result) { return json::RawJson(std::string(result.text())); });
      } catch (const std::bad_alloc&) {  // the result cannot be kept: this request fails
      }
      asio::post(executor_, [handler = std::move(handler_), owned = std::move(owned)]() mutable {
        std::move(handler)(std::move(owned));
      });
    }

   private:
    asio::any_io_executor executor_;
    Handler handler_;
  };

  asio::awaitable<tl::expected<void, Error>> dialOnce(Dial& dial);
  asio::awaitable<tl::expected<void, Error>> ensureConnected();
  static asio::awaitable<void> startWhenConnected(std::shared_ptr<AppClient> self, std::string method,
                                                  std::string payload, std::unique_ptr<PendingCall> call);
  void send(std::string_view method, std::string_view payload, std::unique_ptr<PendingCall>& call);
  void failOutOfMemory(std::unique_ptr<PendingCall>& call);
  static std::size_t shareOf(const PendingCall& call) { return PendingTable::kBytesPerCall + call.heldBytes(); }
  void finish(std::unique_ptr<PendingCall> call, CallOutcome outcome);
  void holdTimeLimits();
  void releaseTimeLimits();
  static asio::awaitable<void> writeLoop(std::shared_ptr<AppClient> self, ConnectionPtr conn);
  static asio::awaitable<void> readLoop(std::shared_ptr<AppClient> self, ConnectionPtr conn);
  void linesWritten(const Connection& conn);
  static transport::ConnectionAction readSome(Connection& conn);
  void failReaderOutOfMemory(ConnectionId connection);
  void handleReplyLine(std::string_view line, transport::LineFramer& lines);
  void failConnection(ConnectionId connection, const Error& err);
  Error writeError(asio::error_code ec) const;
  Error readError(std::error_code ec, std::size_t maxLine) const;
  void armAlarm(transport::AlarmClock::TimePoint deadline);
  void onAlarm();
  void stopDialIfDue(transport::AlarmClock::TimePoint now);
  void expireDue(transport::AlarmClock::TimePoint now);
  void failAll(const Error& err);
  void tell(AppEvent::Kind kind, std::string_view detail = {}) const;

  asio::any_io_executor executor_;
  AppClientOptions options_;
  std::shared_ptr<transport::CancelSignal> cancel_;
  LogFunc log_;
  TokenCache tokens_;
  ReplyTexts replyTexts_;  // hides the token with tokens_
  UuidSource uuids_;
  PendingTable pending_;
  ConnectionPtr conn_;
  ConnectionId lastConnection_;  // the newest; the first made is 1
  std::shared_ptr<Dial> dial_;  // the dial in flight, which later connect() calls join
  std::size_t dialWaitingBytes_ = 0;  // of the requests that wait for a connection
  std::size_t charged_ = 0;  // the shares of the requests started and not finished
  std::unique_ptr<transport::AlarmClock> clock_;
  transport::AlarmClock::TimePoint alarmAt_ = transport::AlarmClock::TimePoint::max();  // max(): no alarm set
  transport::CancelSignal::Registration onCancel_;
};

}  // namespace bridge
