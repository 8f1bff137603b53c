#include "bridge/pending_table.hpp"

#include <algorithm>
#include <cstring>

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

// ---- The index by identifier ----

namespace {

// A quick mix of the identifier's bytes, eight at a time; identifiers are random, and one
// that the app makes up only costs its own lookup.
std::uint64_t hashId(std::string_view id) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ id.size();
  const char* p = id.data();
  std::size_t n = id.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0x94D049BB133111EBULL;
  h ^= h >> 29;
  return h == 0 ? 1 : h;
}

constexpr std::size_t kMinSlots = 64;

}  // namespace

std::size_t PendingTable::Index::slotOf(std::string_view id, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.hash == 0 || (slot.hash == hash && slot.call->id() == id)) return i;
  }
}

void PendingTable::Index::rehash(std::size_t slotCount) {
  std::vector<Slot> old(slotCount);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.hash != 0) slots_[slotOf(slot.call->id(), slot.hash)] = slot;
  }
}

bool PendingTable::Index::insert(PendingCall* call) {
  if (2 * (size_ + 1) > slots_.size()) rehash(std::max(kMinSlots, 2 * slots_.size()));
  const std::uint64_t hash = hashId(call->id());
  Slot& slot = slots_[slotOf(call->id(), hash)];
  if (slot.hash != 0) return false;
  slot = Slot{hash, call};
  ++size_;
  return true;
}

PendingCall* PendingTable::Index::find(std::string_view id) const {
  if (size_ == 0) return nullptr;
  return slots_[slotOf(id, hashId(id))].call;
}

void PendingTable::Index::erase(const PendingCall* call) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slotOf(call->id(), hashId(call->id()));
  // Linear probing without tombstones: pull back every later entry of the run that may
  // not sit beyond the hole.
  for (std::size_t j = (hole + 1) & mask; slots_[j].hash != 0; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    const bool homeInHoleToJ = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!homeInHoleToJ) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  // Once a burst is over, give its slots back.
  if (--size_ == 0 && slots_.size() > 16 * kMinSlots) std::vector<Slot>().swap(slots_);
}

void PendingTable::Index::clear() {
  std::vector<Slot>().swap(slots_);
  size_ = 0;
}

std::vector<PendingCall*> PendingTable::Index::all() const {
  std::vector<PendingCall*> calls;
  calls.reserve(size_);
  for (const Slot& slot : slots_) {
    if (slot.hash != 0) calls.push_back(slot.call);
  }
  return calls;
}

// ---- The table ----

PendingTable::~PendingTable() {
  for (PendingCall* call : calls_.all()) delete call;
}

PendingTable::List& PendingTable::deadlineList(std::chrono::milliseconds timeout) {
  for (DeadlineList& d : byTimeout_) {
    if (d.timeout == timeout) return d.list;
  }
  return byTimeout_.emplace_back(DeadlineList{timeout, {}}).list;
}

PendingTable::UnwrittenList* PendingTable::unwrittenList(const void* connection) {
  for (UnwrittenList& u : unwritten_) {
    if (u.connection == connection) return &u;
  }
  return nullptr;
}

void PendingTable::add(std::unique_ptr<PendingCall>& call, const QueuedLine& line, Clock::time_point now) {
  // Everything that allocates comes first, so that a failure leaves no trace.
  call->method_.assign(line.method);
  List& byDeadline = deadlineList(line.timeout);
  UnwrittenList* unwritten = unwrittenList(line.connection);
  if (unwritten == nullptr) unwritten = &unwritten_.emplace_back(UnwrittenList{line.connection, {}});
  call->id_ = line.id;
  if (!calls_.insert(call.get())) return;  // two random 122-bit identifiers alike: never

  PendingCall& c = *call.release();
  c.timeout_ = line.timeout;
  c.connection_ = line.connection;
  c.lineEnd_ = line.end;
  c.written_ = false;
  c.deadline_ = now + line.timeout;
  pushBack(byDeadline, c, &PendingCall::byDeadline_);
  pushBack(unwritten->list, c, &PendingCall::unwritten_);
}

void PendingTable::written(const void* connection, std::uint64_t sent, Clock::time_point now) {
  UnwrittenList* unwritten = unwrittenList(connection);
  if (unwritten == nullptr) return;
  while (PendingCall* call = unwritten->list.head) {
    if (call->lineEnd_ > sent) break;
    unlinkFrom(unwritten->list, *call, &PendingCall::unwritten_);
    call->written_ = true;
    // The reply gets the whole time limit from now; "now" only grows, so the list stays
    // ordered with the call at its end.
    List& byDeadline = deadlineList(call->timeout_);
    unlinkFrom(byDeadline, *call, &PendingCall::byDeadline_);
    call->deadline_ = now + call->timeout_;
    pushBack(byDeadline, *call, &PendingCall::byDeadline_);
  }
  if (unwritten->list.head == nullptr) {
    std::erase_if(unwritten_, [](const UnwrittenList& u) { return u.list.head == nullptr; });
  }
}

void PendingTable::unlink(PendingCall& call) {
  unlinkFrom(deadlineList(call.timeout_), call, &PendingCall::byDeadline_);
  if (call.written_) return;
  if (UnwrittenList* unwritten = unwrittenList(call.connection_)) {
    unlinkFrom(unwritten->list, call, &PendingCall::unwritten_);
    if (unwritten->list.head == nullptr) {
      std::erase_if(unwritten_, [](const UnwrittenList& u) { return u.list.head == nullptr; });
    }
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

std::vector<std::unique_ptr<PendingCall>> PendingTable::takeConnection(const void* connection) {
  std::vector<PendingCall*> calls = calls_.all();
  std::erase_if(calls, [connection](const PendingCall* call) { return call->connection_ != connection; });
  std::vector<std::unique_ptr<PendingCall>> taken;
  taken.reserve(calls.size());  // nothing allocates once calls start leaving
  for (PendingCall* call : calls) taken.push_back(extract(call));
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
  unwritten_.clear();
  return taken;
}

const PendingCall* PendingTable::firstExpired(Clock::time_point now) const {
  const PendingCall* first = nullptr;
  for (const DeadlineList& d : byTimeout_) {
    const PendingCall* head = d.list.head;
    if (head != nullptr && head->deadline_ <= now && (first == nullptr || head->deadline_ < first->deadline_)) {
      first = head;
    }
  }
  return first;
}

std::optional<PendingTable::Clock::time_point> PendingTable::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const DeadlineList& d : byTimeout_) {
    if (d.list.head != nullptr && (!next || d.list.head->deadline_ < *next)) next = d.list.head->deadline_;
  }
  return next;
}

}  // namespace bridge
