// The requests that wait on the app: by identifier, by connection and by time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bridge/app_result.hpp"
#include "bridge/call_index.hpp"
#include "bridge/connection_id.hpp"
#include "bridge/error.hpp"
#include "bridge/uuid.hpp"

namespace bridge {

/// What a request to the app ends with: the app's result, or why it failed (carrying the
/// app's error object when the app refused).
using CallOutcome = tl::expected<AppResult, Error>;

/// Where a call's line stands, and so which time limit runs for it.
enum class CallPhase {
  /// Its line waits behind another one that has not gone out: no time limit runs, since the
  /// line ahead is the one being timed.
  queued,
  /// Its line is going out: its time limit runs from when the line ahead had gone out, and
  /// running out fails the connection.
  writing,
  /// Its whole line has gone out: its time limit runs from then, and running out fails
  /// this call alone.
  awaitingReply,
};

/// One request to the app, from the moment its line is queued until it has its outcome.
/// Whoever starts a request derives from it to say where the outcome goes; the table keeps
/// the rest.
class PendingCall {
 public:
  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  virtual ~PendingCall() = default;

  /// Takes the outcome. Called exactly once, by whoever took the call out of the table.
  virtual void complete(CallOutcome outcome) = 0;

  /// The identifier that the reply carries back.
  std::string_view id() const { return id_.text(); }
  /// The app method.
  const std::string& method() const { return method_; }
  /// The time limit for writing the line, and again for waiting for the reply.
  std::chrono::milliseconds timeout() const { return timeout_; }
  /// The connection its line was queued on.
  ConnectionId connection() const { return connection_; }
  /// Where its line stands.
  CallPhase phase() const { return phase_; }
  /// When its time limit runs out, in the table's time: the real time less every time the
  /// table was held (PendingTable::hold) before then. time_point::max() while it is queued.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  /// What the call holds for its starter beyond the table's own bookkeeping (the object
  /// itself and what it owns) and the bytes of the answer that will echo it: its share of
  /// the bound on what requests in flight hold. The same for the whole life of the call.
  virtual std::size_t heldBytes() const { return sizeof(PendingCall); }

  /// Hears the trace id that its line carries, once the line is built. For a starter that
  /// logs it: the table keeps nothing of it.
  virtual void traceIdChosen(const Uuid& traceId) { static_cast<void>(traceId); }

 private:
  friend class PendingTable;
  struct Links {
    PendingCall* prev = nullptr;
    PendingCall* next = nullptr;
  };

  Uuid id_;
  std::string method_;
  std::chrono::milliseconds timeout_{0};
  ConnectionId connection_;
  std::uint64_t lineEnd_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  CallPhase phase_ = CallPhase::queued;
  Links byDeadline_;  // awaiting its reply: in the list of its time limit, ordered by deadline
  Links unwritten_;   // not written yet: in its connection's list of lines, in queue order
};

/// Where a call's line was queued.
struct QueuedLine {
  /// The request's identifier.
  Uuid id;
  /// The app method.
  std::string_view method;
  /// Its time limit.
  std::chrono::milliseconds timeout;
  /// The connection it was queued on (never the 0th).
  ConnectionId connection;
  /// How many bytes had been queued on that connection, this line included.
  std::uint64_t end;
};

/// What the earliest time limit that ran out ends.
struct Expiry {
  /// Which kind of limit ran out.
  enum class Kind {
    /// The line being written on `connection` did not go out in time: the connection fails,
    /// and every call queued on it with it.
    write,
    /// The reply for `call` did not come in time: that call fails alone.
    reply,
  };
  /// Which kind of limit ran out.
  Kind kind;
  /// The connection that failed (a write), or the call's (a reply).
  ConnectionId connection;
  /// The call whose reply is late; for a write, the call whose line it was, if still there.
  const PendingCall* call;
};

/// Pending requests, and the decisions their time limits make. A call leaves the table
/// exactly once: by take, takeConnection or takeAll; whoever takes it out completes it.
///
/// Each connection times one line at a time, the one going out: its limit starts when the
/// line ahead of it has gone out (at once in an empty queue), so a line that waits behind
/// a large one keeps its whole limit for itself. Once a line has gone out, its call waits
/// for the reply under its own limit, from then. Calls with the same time limit wait in one
/// list ordered by deadline, because such a deadline is always "now plus that limit"; so
/// keeping time costs no heap and no timer per request.
///
/// While whoever reads the replies holds them back (the host does not take the answers
/// yet), the table is held: no time limit runs, for a write or a reply, since the app may
/// have answered and may wait for its replies to be read before it reads more requests.
/// Time held is kept as one sum that every deadline is read with, so holding and releasing
/// cost the same however many calls wait, and the deadline lists stay ordered.
///
/// Plain bookkeeping with no I/O: it takes byte counts and times, and tests drive it
/// without an event loop or a clock.
class PendingTable {
 public:
  /// The clock of every deadline.
  using Clock = std::chrono::steady_clock;
  /// The most the table itself holds for one call: its slots in the index (at most half of
  /// them in use, and old and new ones together while they grow) and its copy of the
  /// method's name, should that not fit in the string itself.
  static constexpr std::size_t kBytesPerCall =
      2 * CallIndex<PendingCall>::kSlotsPerEntry * CallIndex<PendingCall>::kSlotBytes + 48;

  PendingTable() = default;
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;
  ~PendingTable();

  /// Registers `call`, whose line was queued at `now`; when no line of its connection is
  /// going out, its line starts to. Returns the deadline that this set, if any (none while
  /// the table is held: the alarm waits for release). Takes `call`
  /// only once nothing can fail any more: on an allocation failure (or an identifier
  /// already taken, which random identifiers never are) it stays with the caller.
  std::optional<Clock::time_point> add(std::unique_ptr<PendingCall>& call, const QueuedLine& line,
                                       Clock::time_point now);
  /// Every byte up to `sent` of what was queued on `connection` has gone out at `now`: the
  /// calls whose lines are complete wait for their replies, and the next line starts going
  /// out. Returns the earliest deadline that this set, if any (none while held).
  std::optional<Clock::time_point> written(ConnectionId connection, std::uint64_t sent, Clock::time_point now);
  /// Takes out the call with this identifier; null when none waits (a late or unknown reply).
  std::unique_ptr<PendingCall> take(std::string_view id);
  /// Takes out every call queued on `connection`, and forgets its line being written.
  std::vector<std::unique_ptr<PendingCall>> takeConnection(ConnectionId connection);
  /// Takes out every call.
  std::vector<std::unique_ptr<PendingCall>> takeAll();

  /// From `now` on, no time limit runs until as many release() calls as hold() calls have
  /// come; nested holds count as one.
  void hold(Clock::time_point now);
  /// Ends one hold at `now`; once none is left, every time limit runs on from where it
  /// stood, and the next deadline (in real time) is returned to set the alarm by.
  std::optional<Clock::time_point> release(Clock::time_point now);
  /// True while the table is held.
  bool held() const { return holds_ > 0; }

  /// The time limit that ran out first, if any has at `now`; none while held. A write and
  /// a reply that run out together count as the write, which fails the reply's call too
  /// when both are on the same connection.
  std::optional<Expiry> firstExpired(Clock::time_point now) const;
  /// When the next time limit runs out, in real time; nullopt when none runs or while the
  /// table is held.
  std::optional<Clock::time_point> nextDeadline() const;
  /// How many calls wait.
  std::size_t size() const { return calls_.size(); }

 private:
  struct List {
    PendingCall* head = nullptr;
    PendingCall* tail = nullptr;
  };
  struct DeadlineList {
    std::chrono::milliseconds timeout;
    List list;
  };
  /// A connection's lines not yet written, and the one being timed as it goes out.
  struct Outgoing {
    ConnectionId connection;
    /// Calls whose lines are not completely written, in queue order.
    List unwritten;
    /// Where the line being timed ends; its call may have left already (an early reply),
    /// while its bytes still have to go out.
    std::uint64_t writingEnd = 0;
    /// When that line must have gone out; max() when no line is being timed.
    Clock::time_point writeDeadline = Clock::time_point::max();
    /// That line's call while it is in the table.
    PendingCall* writing = nullptr;
  };
  List& deadlineList(std::chrono::milliseconds timeout);
  List* findDeadlineList(std::chrono::milliseconds timeout);
  Outgoing* outgoing(ConnectionId connection);
  void startWriting(Outgoing& out, PendingCall& call, Clock::time_point at);
  void awaitReply(PendingCall& call, Clock::time_point at);
  Clock::time_point tableTime(Clock::time_point now) const;
  std::optional<Clock::time_point> realTime(std::optional<Clock::time_point> at) const;
  std::optional<Clock::time_point> earliestDeadline() const;
  void dropIfIdle(ConnectionId connection);
  void unlink(PendingCall& call);
  std::unique_ptr<PendingCall> extract(PendingCall* call);

  CallIndex<PendingCall> calls_;  // owns the calls
  std::vector<DeadlineList> byTimeout_;
  std::vector<Outgoing> outgoing_;  // one per connection with lines to write: one or two
  Clock::duration heldTotal_{0};  // every hold that has ended, summed
  Clock::time_point heldSince_;    // when the hold in force began
  int holds_ = 0;                  // holds in force
};

}  // namespace bridge
