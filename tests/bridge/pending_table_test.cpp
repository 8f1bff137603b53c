#include "bridge/pending_table.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using Clock = PendingTable::Clock;
using std::chrono::milliseconds;

// Every outcome delivered, by request identifier: the result text or "error: <message>".
using Outcomes = std::map<std::string, std::vector<std::string>>;

class RecordingCall : public PendingCall {
 public:
  explicit RecordingCall(Outcomes& outcomes) : outcomes_(outcomes) {}
  void complete(CallOutcome outcome) override {
    outcomes_[std::string(id())].push_back(outcome ? std::string(outcome->text()) : "error: " + outcome.error().message);
  }

 private:
  Outcomes& outcomes_;
};

class PendingTableTest : public testing::Test {
 protected:
  // Queues a call on `connection` with this time limit; returns its identifier.
  std::string add(const void* on, milliseconds timeout, std::uint64_t lineEnd, Clock::time_point at) {
    std::unique_ptr<PendingCall> call = std::make_unique<RecordingCall>(outcomes);
    const Uuid id = uuids.next();
    table.add(call, QueuedLine{id, "tools/call", timeout, on, lineEnd}, at);
    EXPECT_EQ(call, nullptr) << "the table did not take the call";
    return std::string(id.text());
  }
  void complete(std::unique_ptr<PendingCall> call, std::string_view result) {
    ASSERT_TRUE(call);
    call->complete(AppResult(result));
  }

  PendingTable table;
  UuidSource uuids;
  Outcomes outcomes;
  const Clock::time_point t0 = Clock::now();
  const int connection = 0;
};

TEST_F(PendingTableTest, AReplyIsTakenOnceAndTheEntryIsGone) {
  const std::string id = add(&connection, milliseconds(100), 10, t0);
  EXPECT_EQ(table.size(), 1u);
  complete(table.take(id), "1");
  EXPECT_EQ(table.take(id), nullptr);  // a second reply with the same id
  EXPECT_EQ(table.take("unknown"), nullptr);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
  EXPECT_EQ(outcomes[id], std::vector<std::string>{"1"});
}

TEST_F(PendingTableTest, ALostConnectionTakesOnlyTheCallsQueuedOnIt) {
  const int oldConnection = 1, newConnection = 2;
  const std::string o1 = add(&oldConnection, milliseconds(100), 10, t0);
  const std::string o2 = add(&oldConnection, milliseconds(100), 20, t0);
  const std::string n = add(&newConnection, milliseconds(100), 10, t0);
  table.written(&oldConnection, 10, t0);

  auto taken = table.takeConnection(&oldConnection);
  ASSERT_EQ(taken.size(), 2u);  // written or not
  EXPECT_EQ(table.size(), 1u);
  EXPECT_NE(table.take(n), nullptr);
  EXPECT_EQ(table.take(o1), nullptr);
  EXPECT_EQ(table.take(o2), nullptr);
}

// The write must finish within the time limit from when the line was queued; then the
// reply gets the whole limit again from when the line was written.
TEST_F(PendingTableTest, TheTimeLimitCoversTheWriteAndThenTheReply) {
  const std::string id = add(&connection, milliseconds(100), 50, t0);
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(100));
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(99)), nullptr);
  const PendingCall* late = table.firstExpired(t0 + milliseconds(100));
  ASSERT_NE(late, nullptr);
  EXPECT_FALSE(late->written());

  table.written(&connection, 49, t0 + milliseconds(30));  // not all of its line
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(100));
  table.written(&connection, 50, t0 + milliseconds(60));
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(160));
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(159)), nullptr);
  const PendingCall* due = table.firstExpired(t0 + milliseconds(160));
  ASSERT_NE(due, nullptr);
  EXPECT_TRUE(due->written());
  EXPECT_EQ(due->id(), id);
}

TEST_F(PendingTableTest, DeadlinesComeDueInOrderAcrossTimeLimits) {
  const std::string slow = add(&connection, milliseconds(300), 10, t0);
  const std::string fast = add(&connection, milliseconds(100), 20, t0 + milliseconds(10));
  const std::string fast2 = add(&connection, milliseconds(100), 30, t0 + milliseconds(20));
  table.written(&connection, 30, t0 + milliseconds(20));

  std::vector<std::string> order;
  const auto end = t0 + milliseconds(1000);
  while (const PendingCall* due = table.firstExpired(end)) {
    order.emplace_back(due->id());
    complete(table.take(due->id()), "late");
  }
  EXPECT_EQ(order, (std::vector<std::string>{fast, fast2, slow}));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(PendingTableTest, TakeAllEmptiesTheTable) {
  for (int i = 0; i < 5; ++i) add(&connection, milliseconds(100 * (i % 2 + 1)), 10 * (i + 1), t0);
  table.written(&connection, 20, t0);
  EXPECT_EQ(table.takeAll().size(), 5u);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(1000)), nullptr);
  add(&connection, milliseconds(100), 60, t0);  // and it serves on
  EXPECT_EQ(table.size(), 1u);
}

// Thousands in flight, taken in an order unlike the order they came in: every one is found
// exactly once, whatever its neighbours did.
TEST_F(PendingTableTest, ManyCallsAreEachFoundOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back(add(&connection, milliseconds(100), i + 1, t0));
  table.written(&connection, 2500, t0);
  for (std::size_t i = 0; i < ids.size(); i += 2) complete(table.take(ids[i]), "even");
  for (std::size_t i = ids.size() - 1; i < ids.size(); i -= 2) complete(table.take(ids[i]), "odd");
  EXPECT_EQ(table.size(), 0u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(outcomes[ids[i]].size(), 1u) << i;
  }
}

}  // namespace
}  // namespace bridge
