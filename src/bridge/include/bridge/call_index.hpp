// Calls by their identifier: the lookup that routes a reply to its request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace bridge {

/// A quick mix of an identifier's bytes, eight at a time, never 0 (which marks an empty
/// slot). Identifiers are random, and one that the app makes up only costs its own lookup.
inline std::uint64_t hashCallId(std::string_view id) {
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

/// Entries by identifier, not owned (`Entry::id()` gives it, and must not change while the
/// entry is in): open addressing with linear probing over slots of (hash, entry), so that a
/// lookup touches one slot and the entry it finds, and an entry costs no node of its own.
/// A deletion leaves no tombstone: later entries of its run move back into the hole, so a
/// lookup never probes past what is there.
template <class Entry>
class CallIndex {
 public:
  /// Slots per entry at the most: at most half of them are in use.
  static constexpr std::size_t kSlotsPerEntry = 2;
  /// The size of one slot.
  static constexpr std::size_t kSlotBytes = sizeof(std::uint64_t) + sizeof(Entry*);

  /// False when the identifier is taken. May fail to allocate before it changes anything.
  bool insert(Entry* entry) {
    if (kSlotsPerEntry * (size_ + 1) > slots_.size()) rehash(std::max(kMinSlots, 2 * slots_.size()));
    const std::uint64_t hash = hashCallId(entry->id());
    Slot& slot = slots_[slotOf(entry->id(), hash)];
    if (slot.hash != 0) return false;
    slot = Slot{hash, entry};
    ++size_;
    return true;
  }

  /// The entry with this identifier, or null.
  Entry* find(std::string_view id) const {
    if (size_ == 0) return nullptr;
    return slots_[slotOf(id, hashCallId(id))].entry;
  }

  /// Forgets `entry`, which must be there.
  void erase(const Entry* entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t hole = slotOf(entry->id(), hashCallId(entry->id()));
    // Pull back every later entry of the run whose home is not between the hole and it
    // (in probing order, which wraps around the end).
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

  /// Forgets every entry, and gives the slots back.
  void clear() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }

  /// How many entries there are.
  std::size_t size() const { return size_; }
  /// How many slots are allocated.
  std::size_t slotCount() const { return slots_.size(); }

  /// Every entry, in no particular order.
  std::vector<Entry*> all() const {
    std::vector<Entry*> entries;
    entries.reserve(size_);
    for (const Slot& slot : slots_) {
      if (slot.hash != 0) entries.push_back(slot.entry);
    }
    return entries;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: empty
    Entry* entry = nullptr;
  };
  static constexpr std::size_t kMinSlots = 64;

  // Where `id` is, or the empty slot where it would go.
  std::size_t slotOf(std::string_view id, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.hash == 0 || (slot.hash == hash && slot.entry->id() == id)) return i;
    }
  }

  void rehash(std::size_t slotCount) {
    std::vector<Slot> old(slotCount);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.hash != 0) slots_[slotOf(slot.entry->id(), slot.hash)] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most half in use
  std::size_t size_ = 0;
};

}  // namespace bridge
