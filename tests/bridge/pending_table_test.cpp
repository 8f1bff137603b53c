#include "bridge/pending_table.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using Clock = PendingTable::Clock;
using std::chrono::milliseconds;

constexpr Clock::time_point kNever = Clock::time_point::max();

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
  // Queues a call on connection `on` whose line ends at byte `lineEnd`, and returns it (it
  // stays valid while it is in the table). `deadline` gets what add returned.
  const PendingCall& add(std::uint64_t on, milliseconds timeout, std::uint64_t lineEnd, Clock::time_point at,
                         std::optional<Clock::time_point>* deadline = nullptr) {
    std::unique_ptr<PendingCall> call = std::make_unique<RecordingCall>(outcomes);
    const PendingCall* raw = call.get();
    auto set = table.add(call, QueuedLine{uuids.next(), "tools/call", timeout, ConnectionId{on}, lineEnd}, at);
    if (deadline != nullptr) *deadline = set;
    EXPECT_EQ(call, nullptr) << "the table did not take the call";
    return *raw;
  }
  void complete(std::unique_ptr<PendingCall> call, std::string_view result) {
    ASSERT_TRUE(call);
    call->complete(AppResult(result));
  }
  static std::vector<std::string> idsOf(const std::vector<std::unique_ptr<PendingCall>>& calls) {
    std::vector<std::string> ids;
    for (const auto& c : calls) ids.emplace_back(c->id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::vector<std::string> idsOf(std::initializer_list<const PendingCall*> calls) {
    std::vector<std::string> ids;
    for (const PendingCall* c : calls) ids.emplace_back(c->id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  PendingTable table;
  UuidSource uuids;
  Outcomes outcomes;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
};

TEST_F(PendingTableTest, AReplyIsTakenOnceAndTheEntryIsGone) {
  const std::string id(add(1, milliseconds(100), 10, t0).id());
  EXPECT_EQ(table.size(), 1u);
  table.written(ConnectionId{1}, 10, t0);
  complete(table.take(id), "1");
  EXPECT_EQ(table.take(id), nullptr);  // a second reply with the same id
  EXPECT_EQ(table.take("unknown"), nullptr);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
  EXPECT_EQ(outcomes[id], std::vector<std::string>{"1"});
}

// One line at a time is timed: the one going out. A line behind it waits untimed, however
// long, and gets its whole limit for its write once the line ahead has gone out; then its
// whole limit again for the reply.
TEST_F(PendingTableTest, ALineIsTimedFromWhenTheLineAheadOfItHasGoneOut) {
  std::optional<Clock::time_point> set;
  const PendingCall& a = add(1, milliseconds(1000), 10, t0, &set);
  EXPECT_EQ(a.phase(), CallPhase::writing);  // into an empty queue: going out at once
  EXPECT_EQ(set, t0 + milliseconds(1000));
  const PendingCall& b = add(1, milliseconds(300), 1000, t0, &set);
  EXPECT_EQ(set, std::nullopt);
  const PendingCall& c = add(1, milliseconds(50), 1010, t0 + milliseconds(1), &set);
  EXPECT_EQ(set, std::nullopt);
  EXPECT_EQ(b.phase(), CallPhase::queued);
  EXPECT_EQ(b.deadline(), kNever);

  EXPECT_EQ(table.written(ConnectionId{1}, 10, t0 + milliseconds(20)), t0 + milliseconds(320));
  EXPECT_EQ(a.phase(), CallPhase::awaitingReply);
  EXPECT_EQ(a.deadline(), t0 + milliseconds(1020));
  EXPECT_EQ(b.phase(), CallPhase::writing);
  EXPECT_EQ(b.deadline(), t0 + milliseconds(320));
  EXPECT_EQ(c.phase(), CallPhase::queued);

  EXPECT_EQ(table.written(ConnectionId{1}, 999, t0 + milliseconds(250)), std::nullopt);  // not all of b yet
  EXPECT_EQ(b.deadline(), t0 + milliseconds(320));
  // c has waited far past its 50 ms: untimed, it has not run out.
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(310)), std::nullopt);

  EXPECT_EQ(table.written(ConnectionId{1}, 1000, t0 + milliseconds(310)), t0 + milliseconds(360));
  EXPECT_EQ(b.phase(), CallPhase::awaitingReply);
  EXPECT_EQ(b.deadline(), t0 + milliseconds(610));
  EXPECT_EQ(c.phase(), CallPhase::writing);
  EXPECT_EQ(c.deadline(), t0 + milliseconds(360));
  EXPECT_EQ(table.written(ConnectionId{1}, 1010, t0 + milliseconds(315)), t0 + milliseconds(365));
  EXPECT_EQ(c.phase(), CallPhase::awaitingReply);
  EXPECT_EQ(c.deadline(), t0 + milliseconds(365));
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(365));

  // Nothing is going out now: the next line queued starts at once.
  const PendingCall& d = add(1, milliseconds(100), 1100, t0 + milliseconds(400), &set);
  EXPECT_EQ(d.phase(), CallPhase::writing);
  EXPECT_EQ(set, t0 + milliseconds(500));
}

// Several lines that go out in one send all wait for their replies from then, and the
// line after them, partly sent, is going out from then.
TEST_F(PendingTableTest, OneSendCanCompleteSeveralLines) {
  const PendingCall& a = add(1, milliseconds(100), 10, t0);
  const PendingCall& b = add(1, milliseconds(40), 20, t0);
  const PendingCall& c = add(1, milliseconds(100), 30, t0);
  EXPECT_EQ(table.written(ConnectionId{1}, 25, t0 + milliseconds(5)), t0 + milliseconds(45));  // b's reply is due first
  EXPECT_EQ(a.phase(), CallPhase::awaitingReply);
  EXPECT_EQ(b.phase(), CallPhase::awaitingReply);
  EXPECT_EQ(c.phase(), CallPhase::writing);
  EXPECT_EQ(c.deadline(), t0 + milliseconds(105));
}

// A reply that is late fails its own call; the line going out keeps its own limit.
TEST_F(PendingTableTest, ALateReplyFailsOnlyItsCall) {
  const PendingCall& a = add(1, milliseconds(50), 10, t0);
  const PendingCall& b = add(1, milliseconds(300), 1000, t0);
  table.written(ConnectionId{1}, 10, t0);
  const auto due = table.firstExpired(t0 + milliseconds(50));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->kind, Expiry::Kind::reply);
  EXPECT_EQ(due->call, &a);
  complete(table.take(a.id()), "late");
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(50)), std::nullopt);
  EXPECT_EQ(b.phase(), CallPhase::writing);
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(300));
}

// The line going out that has not gone out within its limit fails its connection: every
// call queued on it, written or not, and none of another connection. A reply due at the
// same moment on that connection goes with it.
TEST_F(PendingTableTest, AWriteThatRunsOutFailsItsConnectionOnly) {
  const PendingCall& written = add(1, milliseconds(100), 10, t0);
  const PendingCall& going = add(1, milliseconds(100), 5000, t0);
  const PendingCall& queued = add(1, milliseconds(100), 5010, t0);
  const PendingCall& other = add(2, milliseconds(100), 10, t0 + milliseconds(50));
  table.written(ConnectionId{1}, 10, t0 + milliseconds(10));
  EXPECT_EQ(written.deadline(), going.deadline());

  EXPECT_EQ(table.firstExpired(t0 + milliseconds(109)), std::nullopt);
  const auto due = table.firstExpired(t0 + milliseconds(110));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->kind, Expiry::Kind::write);
  EXPECT_EQ(due->connection, ConnectionId{1});
  EXPECT_EQ(due->call, &going);
  const std::vector<std::string> expected = idsOf({&written, &going, &queued});
  EXPECT_EQ(idsOf(table.takeConnection(ConnectionId{1})), expected);

  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(110)), std::nullopt);
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(150));
  EXPECT_EQ(other.phase(), CallPhase::writing);
  EXPECT_EQ(table.written(ConnectionId{1}, 5010, t0 + milliseconds(120)), std::nullopt);  // the old connection is gone
}

// A call may leave before its line has gone out (an answer to an id the app guessed); its
// bytes still have to go out, under its limit, before the next line's limit starts.
TEST_F(PendingTableTest, ALineWhoseCallLeftEarlyStaysTimed) {
  const PendingCall& a = add(1, milliseconds(100), 1000, t0);
  const PendingCall& b = add(1, milliseconds(100), 1010, t0);
  complete(table.take(a.id()), "early");
  EXPECT_EQ(b.phase(), CallPhase::queued);
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(100));
  const auto due = table.firstExpired(t0 + milliseconds(100));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->kind, Expiry::Kind::write);
  EXPECT_EQ(due->call, nullptr);

  EXPECT_EQ(table.written(ConnectionId{1}, 1000, t0 + milliseconds(60)), t0 + milliseconds(160));
  EXPECT_EQ(b.phase(), CallPhase::writing);
}

// While the table is held, no time limit runs, of a write or of a reply: each deadline moves
// on by the time held, lines queued meanwhile start from where time stood, and there is
// nothing to set the alarm by until the last hold ends.
TEST_F(PendingTableTest, TimeHeldCountsAgainstNoLimit) {
  std::optional<Clock::time_point> set;
  const PendingCall& answered = add(1, milliseconds(100), 10, t0);
  const PendingCall& going = add(1, milliseconds(50), 1000, t0);
  EXPECT_EQ(table.written(ConnectionId{1}, 10, t0 + milliseconds(10)), t0 + milliseconds(60));  // going's write
  table.hold(t0 + milliseconds(20));
  EXPECT_TRUE(table.held());
  const PendingCall& queuedWhileHeld = add(2, milliseconds(100), 10, t0 + milliseconds(30), &set);
  EXPECT_EQ(set, std::nullopt);
  EXPECT_EQ(table.written(ConnectionId{1}, 1000, t0 + milliseconds(40)), std::nullopt);  // going's reply is timed from 20
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(100'000)), std::nullopt);

  table.hold(t0 + milliseconds(500));  // a second reader: the holds nest
  EXPECT_EQ(table.release(t0 + milliseconds(600)), std::nullopt);
  EXPECT_EQ(table.release(t0 + milliseconds(1020)), t0 + milliseconds(1070));  // 1000 ms held
  EXPECT_FALSE(table.held());
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(1069)), std::nullopt);
  auto due = table.firstExpired(t0 + milliseconds(1070));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->call, &going);
  complete(table.take(going.id()), "late");

  // Held again, for 30 ms: the next deadline moves on by as much.
  table.hold(t0 + milliseconds(1080));
  EXPECT_EQ(table.release(t0 + milliseconds(1110)), t0 + milliseconds(1140));
  due = table.firstExpired(t0 + milliseconds(1140));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->call, &answered);
  complete(table.take(answered.id()), "late");
  EXPECT_EQ(queuedWhileHeld.phase(), CallPhase::writing);
  EXPECT_EQ(table.nextDeadline(), t0 + milliseconds(1150));  // from 20, plus 1030 held
}

TEST_F(PendingTableTest, DeadlinesComeDueInOrderAcrossTimeLimits) {
  const std::string slow(add(1, milliseconds(300), 10, t0).id());
  const std::string fast(add(1, milliseconds(100), 20, t0 + milliseconds(10)).id());
  const std::string fast2(add(1, milliseconds(100), 30, t0 + milliseconds(20)).id());
  table.written(ConnectionId{1}, 20, t0 + milliseconds(20));
  table.written(ConnectionId{1}, 30, t0 + milliseconds(30));

  std::vector<std::string> order;
  const auto end = t0 + milliseconds(1000);
  while (const auto due = table.firstExpired(end)) {
    order.emplace_back(due->call->id());
    complete(table.take(due->call->id()), "late");
  }
  EXPECT_EQ(order, (std::vector<std::string>{fast, fast2, slow}));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(PendingTableTest, TakeAllEmptiesTheTable) {
  for (int i = 0; i < 5; ++i) add(1 + i % 2, milliseconds(100 * (i % 2 + 1)), 10 * (i + 1), t0);
  table.written(ConnectionId{1}, 20, t0);
  EXPECT_EQ(table.takeAll().size(), 5u);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.nextDeadline(), std::nullopt);
  EXPECT_EQ(table.firstExpired(t0 + milliseconds(1000)), std::nullopt);
  std::optional<Clock::time_point> set;
  add(3, milliseconds(100), 60, t0, &set);  // and it serves on
  EXPECT_EQ(set, t0 + milliseconds(100));
  EXPECT_EQ(table.size(), 1u);
}

// Thousands in flight, taken in an order unlike the order they came in: every one is found
// exactly once, whatever its neighbours did.
TEST_F(PendingTableTest, ManyCallsAreEachFoundOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.emplace_back(add(1, milliseconds(100), i + 1, t0).id());
  table.written(ConnectionId{1}, 2500, t0);
  for (std::size_t i = 0; i < ids.size(); i += 2) complete(table.take(ids[i]), "even");
  for (std::size_t i = ids.size() - 1; i < ids.size(); i -= 2) complete(table.take(ids[i]), "odd");
  EXPECT_EQ(table.size(), 0u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(outcomes[ids[i]].size(), 1u) << i;
  }
}

}  // namespace
}  // namespace bridge
