#include "bridge/pending_table.hpp"

#include <algorithm>

namespace bridge {

// The intrusive lists: a call sits in at most one list of each kind, through its own links.
namespace {

template <class List, class Call, class LinksT>
void pushBack(List& list, Call& call, LinksT Call::*links) {
  (call.*links).prev = list.tail;
  (call.*links).next = nullptr;
  if (list.tail != nullptr) {
    (list.tail->*links).next = &call;
  } else {
    list.head = &call;
  }
  list.tail = &call;
}

template <class List, class Call, class LinksT>
void unlinkFrom(List& list, Call& call, LinksT Call::*links) {
  LinksT& l = call.*links;
  if (l.prev != nullptr) {
    (l.prev->*links).next = l.next;
  } else {
    list.head = l.next;
  }
  if (l.next != nullptr) {
    (l.next->*links).prev = l.prev;
  } else {
    list.tail = l.prev;
  }
  l = LinksT{};
}

}  // namespace

PendingTable::~PendingTable() {
  for (PendingCall* call : calls_.all()) delete call;
}

PendingTable::List& PendingTable::deadlineList(std::chrono::milliseconds timeout) {
  if (List* list = findDeadlineList(timeout)) return *list;
  return byTimeout_.emplace_back(DeadlineList{timeout, {}}).list;
}

PendingTable::List* PendingTable::findDeadlineList(std::chrono::milliseconds timeout) {
  for (DeadlineList& d : byTimeout_) {
    if (d.timeout == timeout) return &d.list;
  }
  return nullptr;
}

PendingTable::Outgoing* PendingTable::outgoing(ConnectionId connection) {
  for (Outgoing& out : outgoing_) {
    if (out.connection == connection) return &out;
  }
  return nullptr;
}

std::optional<PendingTable::Clock::time_point> PendingTable::add(std::unique_ptr<PendingCall>& call,
                                                                 const QueuedLine& line, Clock::time_point now) {
  // Everything that allocates comes first, so that a failure leaves no call behind (at most
  // an idle entry, which nothing times). The list of its time limit is made now, so that
  // moving the call there once its line is written cannot fail.
  call->method_.assign(line.method);
  deadlineList(line.timeout);
  if (outgoing(line.connection) == nullptr) outgoing_.push_back(Outgoing{line.connection, {}});
  call->id_ = line.id;
  if (!calls_.insert(call.get())) {  // two random 122-bit identifiers alike: never
    dropIfIdle(line.connection);
    return std::nullopt;
  }

  const Clock::time_point at = tableTime(now);
  PendingCall& c = *call.release();
  c.timeout_ = line.timeout;
  c.connection_ = line.connection;
  c.lineEnd_ = line.end;
  c.phase_ = CallPhase::queued;
  c.deadline_ = Clock::time_point::max();
  Outgoing& out = *outgoing(line.connection);
  pushBack(out.unwritten, c, &PendingCall::unwritten_);
  // Behind a line that is going out, it waits untimed; into an empty queue, it is the line
  // going out from now.
  if (out.writeDeadline != Clock::time_point::max()) return std::nullopt;
  startWriting(out, c, at);
  return realTime(c.deadline_);
}

// Deadlines are kept in the table's time, which stands still while the table is held.
PendingTable::Clock::time_point PendingTable::tableTime(Clock::time_point now) const {
  return (holds_ > 0 ? heldSince_ : now) - heldTotal_;
}

// A deadline to set the alarm by: none while held.
std::optional<PendingTable::Clock::time_point> PendingTable::realTime(std::optional<Clock::time_point> at) const {
  if (!at || holds_ > 0) return std::nullopt;
  return *at + heldTotal_;
}

void PendingTable::hold(Clock::time_point now) {
  if (holds_++ == 0) heldSince_ = now;
}

std::optional<PendingTable::Clock::time_point> PendingTable::release(Clock::time_point now) {
  if (holds_ == 0 || --holds_ > 0) return std::nullopt;
  heldTotal_ += now - heldSince_;
  return nextDeadline();
}

void PendingTable::startWriting(Outgoing& out, PendingCall& call, Clock::time_point at) {
  out.writingEnd = call.lineEnd_;
  out.writeDeadline = at + call.timeout_;
  out.writing = &call;
  call.phase_ = CallPhase::writing;
  call.deadline_ = out.writeDeadline;
}

void PendingTable::awaitReply(PendingCall& call, Clock::time_point at) {
  // The reply gets the whole time limit from now; the table's time only grows, so the list
  // stays ordered with the call at its end.
  call.phase_ = CallPhase::awaitingReply;
  call.deadline_ = at + call.timeout_;
  pushBack(*findDeadlineList(call.timeout_), call, &PendingCall::byDeadline_);
}

std::optional<PendingTable::Clock::time_point> PendingTable::written(ConnectionId connection, std::uint64_t sent,
                                                                     Clock::time_point now) {
  Outgoing* out = outgoing(connection);
  if (out == nullptr) return std::nullopt;
  const Clock::time_point at = tableTime(now);
  std::optional<Clock::time_point> earliest;
  while (PendingCall* call = out->unwritten.head) {
    if (call->lineEnd_ > sent) break;
    unlinkFrom(out->unwritten, *call, &PendingCall::unwritten_);
    if (out->writing == call) out->writing = nullptr;
    awaitReply(*call, at);
    if (!earliest || call->deadline_ < *earliest) earliest = call->deadline_;
  }
  if (out->writingEnd <= sent) {
    // The line being timed has gone out: the one behind it, partly written perhaps, is
    // going out from now on.
    out->writing = nullptr;
    out->writeDeadline = Clock::time_point::max();
    if (PendingCall* next = out->unwritten.head) {
      startWriting(*out, *next, at);
      if (!earliest || out->writeDeadline < *earliest) earliest = out->writeDeadline;
    }
  }
  dropIfIdle(connection);
  return realTime(earliest);
}

void PendingTable::dropIfIdle(ConnectionId connection) {
  std::erase_if(outgoing_, [connection](const Outgoing& out) {
    return out.connection == connection && out.unwritten.head == nullptr &&
           out.writeDeadline == Clock::time_point::max();
  });
}

void PendingTable::unlink(PendingCall& call) {
  if (call.phase_ == CallPhase::awaitingReply) {
    unlinkFrom(*findDeadlineList(call.timeout_), call, &PendingCall::byDeadline_);
    return;
  }
  // A line that leaves before it is written (an early reply, a lost connection) still has
  // its bytes in the outbox: while it is the one going out, its time limit stays.
  if (Outgoing* out = outgoing(call.connection_)) {
    unlinkFrom(out->unwritten, call, &PendingCall::unwritten_);
    if (out->writing == &call) out->writing = nullptr;
  }
}

std::unique_ptr<PendingCall> PendingTable::extract(PendingCall* call) {
  calls_.erase(call);
  unlink(*call);
  return std::unique_ptr<PendingCall>(call);
}

std::unique_ptr<PendingCall> PendingTable::take(std::string_view id) {
  PendingCall* call = calls_.find(id);
  return call ? extract(call) : nullptr;
}

std::vector<std::unique_ptr<PendingCall>> PendingTable::takeConnection(ConnectionId connection) {
  std::vector<PendingCall*> calls = calls_.all();
  std::erase_if(calls, [connection](const PendingCall* call) { return call->connection_ != connection; });
  std::vector<std::unique_ptr<PendingCall>> taken;
  taken.reserve(calls.size());  // nothing allocates once calls start leaving
  for (PendingCall* call : calls) taken.push_back(extract(call));
  std::erase_if(outgoing_, [connection](const Outgoing& out) { return out.connection == connection; });
  return taken;
}

std::vector<std::unique_ptr<PendingCall>> PendingTable::takeAll() {
  const std::vector<PendingCall*> calls = calls_.all();
  std::vector<std::unique_ptr<PendingCall>> taken;
  taken.reserve(calls.size());  // nothing allocates once calls start leaving
  for (PendingCall* call : calls) {
    call->byDeadline_ = {};
    call->unwritten_ = {};
    taken.emplace_back(call);
  }
  calls_.clear();
  byTimeout_.clear();
  outgoing_.clear();
  return taken;
}

std::optional<Expiry> PendingTable::firstExpired(Clock::time_point realNow) const {
  if (holds_ > 0) return std::nullopt;
  const Clock::time_point now = tableTime(realNow);
  std::optional<Expiry> first;
  Clock::time_point firstDeadline = now;
  // Writes first, so that a reply due at the same time loses the tie.
  for (const Outgoing& out : outgoing_) {
    if (out.writeDeadline <= now && (!first || out.writeDeadline < firstDeadline)) {
      first = Expiry{Expiry::Kind::write, out.connection, out.writing};
      firstDeadline = out.writeDeadline;
    }
  }
  for (const DeadlineList& d : byTimeout_) {
    const PendingCall* head = d.list.head;
    if (head != nullptr && head->deadline_ <= now && (!first || head->deadline_ < firstDeadline)) {
      first = Expiry{Expiry::Kind::reply, head->connection_, head};
      firstDeadline = head->deadline_;
    }
  }
  return first;
}

std::optional<PendingTable::Clock::time_point> PendingTable::nextDeadline() const {
  return realTime(earliestDeadline());
}

std::optional<PendingTable::Clock::time_point> PendingTable::earliestDeadline() const {
  std::optional<Clock::time_point> next;
  for (const Outgoing& out : outgoing_) {
    if (out.writeDeadline != Clock::time_point::max() && (!next || out.writeDeadline < *next)) {
      next = out.writeDeadline;
    }
  }
  for (const DeadlineList& d : byTimeout_) {
    if (d.list.head != nullptr && (!next || d.list.head->deadline_ < *next)) next = d.list.head->deadline_;
  }
  return next;
}

}  // namespace bridge
