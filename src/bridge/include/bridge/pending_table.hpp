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
#include "bridge/error.hpp"
#include "bridge/uuid.hpp"

namespace bridge {

/// What a request to the app ends with: the app's result, or why it failed (carrying the
/// app's error object when the app refused).
using CallOutcome = tl::expected<AppResult, Error>;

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
  const void* connection() const { return connection_; }
  /// True once its whole line has been written.
  bool written() const { return written_; }

 private:
  friend class PendingTable;
  struct Links {
    PendingCall* prev = nullptr;
    PendingCall* next = nullptr;
  };

  Uuid id_;
  std::string method_;
  std::chrono::milliseconds timeout_{0};
  const void* connection_ = nullptr;
  std::uint64_t lineEnd_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool written_ = false;
  Links byDeadline_;  // in the list of its time limit, ordered by deadline
  Links unwritten_;   // in its connection's list of lines not yet written, in queue order
};

/// Where a call's line was queued.
struct QueuedLine {
  /// The request's identifier.
  Uuid id;
  /// The app method.
  std::string_view method;
  /// Its time limit.
  std::chrono::milliseconds timeout;
  /// The connection it was queued on.
  const void* connection;
  /// How many bytes had been queued on that connection, this line included.
  std::uint64_t end;
};

/// Pending requests. A call leaves the table exactly once: by take, takeConnection or
/// takeAll; whoever takes it out completes it.
///
/// Calls with the same time limit form one list ordered by deadline, because a deadline is
/// always "now plus that limit": first when the line is queued (the write must finish in
/// time), again when it has been written (the reply must come in time). So keeping time
/// costs no heap and no timer per request.
///
/// Plain bookkeeping with no I/O, tested without an event loop.
class PendingTable {
 public:
  /// The clock of every deadline.
  using Clock = std::chrono::steady_clock;

  PendingTable() = default;
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;
  ~PendingTable();

  /// Registers `call`, whose line was queued at `now`; its line must be written within its
  /// time limit. Takes `call` only once nothing can fail any more: on an allocation failure
  /// (or an identifier already taken, which random identifiers never are) it stays with the
  /// caller.
  void add(std::unique_ptr<PendingCall>& call, const QueuedLine& line, Clock::time_point now);
  /// Every byte up to `sent` of what was queued on `connection` has been written at `now`:
  /// the calls whose lines are complete start waiting for their replies.
  void written(const void* connection, std::uint64_t sent, Clock::time_point now);
  /// Takes out the call with this identifier; null when none waits (a late or unknown reply).
  std::unique_ptr<PendingCall> take(std::string_view id);
  /// Takes out every call queued on `connection`.
  std::vector<std::unique_ptr<PendingCall>> takeConnection(const void* connection);
  /// Takes out every call.
  std::vector<std::unique_ptr<PendingCall>> takeAll();

  /// The call whose time ran out first, if any has at `now`: its line was not written, or
  /// its reply did not come, within its time limit.
  const PendingCall* firstExpired(Clock::time_point now) const;
  /// When the next time limit runs out; nullopt when nothing waits.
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
  struct UnwrittenList {
    const void* connection;
    List list;
  };
  /// Calls by identifier, owned: open addressing with linear probing over slots of (hash,
  /// call), so that a lookup touches one slot and the call it finds, and a request costs
  /// no node of its own.
  class Index {
   public:
    /// False when the identifier is taken. May fail to allocate before it changes anything.
    bool insert(PendingCall* call);
    /// The call with this identifier, or null.
    PendingCall* find(std::string_view id) const;
    /// Forgets `call`, which must be there.
    void erase(const PendingCall* call);
    /// Forgets every call.
    void clear();
    /// How many calls there are.
    std::size_t size() const { return size_; }
    /// Every call, in no particular order.
    std::vector<PendingCall*> all() const;

   private:
    struct Slot {
      std::uint64_t hash = 0;  // 0: empty
      PendingCall* call = nullptr;
    };
    std::size_t slotOf(std::string_view id, std::uint64_t hash) const;
    void rehash(std::size_t slotCount);

    std::vector<Slot> slots_;  // a power of two of them, at most half in use
    std::size_t size_ = 0;
  };

  List& deadlineList(std::chrono::milliseconds timeout);
  UnwrittenList* unwrittenList(const void* connection);
  void unlink(PendingCall& call);
  std::unique_ptr<PendingCall> extract(PendingCall* call);

  Index calls_;
  std::vector<DeadlineList> byTimeout_;
  std::vector<UnwrittenList> unwritten_;
};

}  // namespace bridge
