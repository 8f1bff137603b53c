#include "bridge/pending_table.hpp"

#include <gtest/gtest.h>

namespace bridge {
namespace {

struct RecordingSlot : ReplySlot {
  void deliver(ReplyOutcome result) override {
    ++deliveries;
    last = std::move(result);
  }
  int deliveries = 0;
  std::optional<ReplyOutcome> last;
};

ReplyOutcome replyWith(std::string result) {
  ReplyOutcome r;
  r.result.emplace(std::move(result));
  return r;
}

TEST(PendingTableTest, AReplyIsDeliveredOnceAndTheEntryIsGone) {
  PendingTable table;
  RecordingSlot slot;
  int connection = 0;
  table.add("a", &connection, &slot);

  EXPECT_TRUE(table.resolve("a", replyWith("1")));
  EXPECT_FALSE(table.resolve("a", replyWith("2")));  // a second reply with the same id
  EXPECT_FALSE(table.resolve("unknown", replyWith("3")));
  table.remove("a");  // after delivery: no effect

  EXPECT_EQ(slot.deliveries, 1);
  EXPECT_EQ(slot.last->result->text(), "1");
  EXPECT_EQ(table.size(), 0u);
}

TEST(PendingTableTest, ALostConnectionFailsOnlyTheRequestsWrittenOnIt) {
  PendingTable table;
  int oldConnection = 0, newConnection = 0;
  RecordingSlot onOld1, onOld2, onNew;
  table.add("o1", &oldConnection, &onOld1);
  table.add("o2", &oldConnection, &onOld2);
  table.add("n", &newConnection, &onNew);

  table.failConnection(&oldConnection, Error("Socket closed"));

  for (RecordingSlot* slot : {&onOld1, &onOld2}) {
    ASSERT_EQ(slot->deliveries, 1);
    EXPECT_EQ(slot->last->failure->message, "Socket closed");
  }
  EXPECT_EQ(onNew.deliveries, 0);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.resolve("n", replyWith("{}")));
  EXPECT_EQ(onNew.deliveries, 1);
}

TEST(PendingTableTest, RemovedEntriesGetNothing) {
  PendingTable table;
  RecordingSlot slot;
  int connection = 0;
  table.add("a", &connection, &slot);
  table.remove("a");
  table.failConnection(&connection, Error("gone"));
  EXPECT_FALSE(table.resolve("a", replyWith("1")));
  EXPECT_EQ(slot.deliveries, 0);
}

}  // namespace
}  // namespace bridge
