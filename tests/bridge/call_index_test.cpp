#include "bridge/call_index.hpp"

#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

struct Entry {
  std::string name;
  std::string_view id() const { return name; }
};

// Entries that stay where they are while the index points at them.
class Entries {
 public:
  Entry* make(std::string id) { return &entries_.emplace_back(Entry{std::move(id)}); }

 private:
  std::deque<Entry> entries_;
};

// `count` identifiers whose home is slot `home` of an index of 64 slots.
std::vector<std::string> idsAtHome(std::size_t home, std::size_t count) {
  std::vector<std::string> ids;
  for (int n = 0; ids.size() < count; ++n) {
    std::string id = "id-" + std::to_string(n);
    if ((hashCallId(id) & 63) == home) ids.push_back(std::move(id));
  }
  return ids;
}

// A run that starts in the last slot continues at the first: deleting from it must pull
// back entries across the end, and leave an entry at its home where it is.
TEST(CallIndexTest, ARunAcrossTheEndSurvivesDeletion) {
  Entries entries;
  CallIndex<Entry> index;
  const std::vector<std::string> last = idsAtHome(63, 3);  // in slots 63, 0 and 1
  const std::vector<std::string> first = idsAtHome(0, 1);  // its home is taken: slot 2
  for (const std::string& id : last) ASSERT_TRUE(index.insert(entries.make(id)));
  ASSERT_TRUE(index.insert(entries.make(first[0])));
  ASSERT_EQ(index.slotCount(), 64u);

  index.erase(index.find(last[0]));
  EXPECT_EQ(index.find(last[0]), nullptr);
  for (const std::string& id : {last[1], last[2], first[0]}) {
    ASSERT_NE(index.find(id), nullptr) << id;
    EXPECT_EQ(index.find(id)->name, id);
  }
  index.erase(index.find(last[2]));
  index.erase(index.find(last[1]));
  ASSERT_NE(index.find(first[0]), nullptr);
  EXPECT_EQ(index.size(), 1u);
}

// Inserts and deletions in a random order, through growth from 64 slots and back to none:
// the index finds what a set holds, and nothing else.
TEST(CallIndexTest, FindsWhatASetHoldsThroughGrowthAndDeletion) {
  Entries entries;
  CallIndex<Entry> index;
  std::set<std::string> held;
  std::mt19937 random(20261217);
  std::vector<std::string> ids;
  for (int i = 0; i < 400; ++i) ids.push_back(std::to_string(random()));
  for (int step = 0; step < 20000; ++step) {
    // Mostly inserts for the first half, mostly deletions in the second.
    const bool grow = (random() % 100) < (step < 10000 ? 65u : 35u);
    const std::string& id = ids[random() % ids.size()];
    if (grow) {
      EXPECT_EQ(index.insert(entries.make(id)), held.insert(id).second) << id;
    } else if (Entry* found = index.find(id)) {
      ASSERT_EQ(found->name, id);
      ASSERT_EQ(held.erase(id), 1u) << id;
      index.erase(found);
    } else {
      ASSERT_EQ(held.count(id), 0u) << id;
    }
    ASSERT_EQ(index.size(), held.size());
    if (step % 500 == 0) {
      for (const std::string& h : held) ASSERT_NE(index.find(h), nullptr) << h << " at step " << step;
    }
  }
  EXPECT_EQ(index.all().size(), held.size());
}

// A burst's slots are given back once the last of it leaves; the index serves on.
TEST(CallIndexTest, ABurstGivesItsSlotsBack) {
  Entries entries;
  CallIndex<Entry> index;
  std::vector<Entry*> burst;
  for (int i = 0; i < 1000; ++i) {
    burst.push_back(entries.make("burst-" + std::to_string(i)));
    ASSERT_TRUE(index.insert(burst.back()));
  }
  EXPECT_GE(index.slotCount(), 2 * burst.size());
  for (Entry* entry : burst) index.erase(entry);
  EXPECT_EQ(index.slotCount(), 0u);
  EXPECT_EQ(index.find("burst-1"), nullptr);
  ASSERT_TRUE(index.insert(entries.make("after")));
  EXPECT_EQ(index.find("after")->name, "after");
}

}  // namespace
}  // namespace bridge
