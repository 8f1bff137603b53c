#include "bridge/pending_table.hpp"

#include <vector>

namespace bridge {

void PendingTable::add(std::string id, const void* connection, ReplySlot* slot) {
  entries_.insert_or_assign(std::move(id), Entry{connection, slot});
}

bool PendingTable::resolve(std::string_view id, ReplyOutcome result) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  ReplySlot* slot = it->second.slot;
  entries_.erase(it);
  slot->deliver(std::move(result));
  return true;
}

void PendingTable::failConnection(const void* connection, const Error& err) {
  // Take the entries out first: a delivery wakes its request, which must find itself gone.
  std::vector<ReplySlot*> failed;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.connection == connection) {
      failed.push_back(it->second.slot);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  for (ReplySlot* slot : failed) slot->deliver(ReplyOutcome{{}, {}, err});
}

void PendingTable::remove(std::string_view id) {
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

}  // namespace bridge
