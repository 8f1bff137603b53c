#include "transport/writer_policy.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace transport {

std::ostream& operator<<(std::ostream& os, const LoopActions& a) {
  os << "{";
  if (a.drop) os << " drop";
  if (a.holdBack) os << " holdBack";
  if (a.endTurnLater) os << " endTurnLater";
  if (a.writeNow) os << " writeNow[" << a.writeNow->from << "," << a.writeNow->to << ")";
  if (a.clearTurn) os << " clearTurn";
  if (a.handOver) os << " handOver[" << a.handOver->from << "," << a.handOver->to << ")";
  if (a.release) os << " release";
  if (a.droppedLines > 0) os << " dropped " << a.droppedLines;
  if (a.lost) os << " lost " << a.lost->lines << " (" << a.lost->error.message() << ")";
  if (a.nowIdle) os << " nowIdle";
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const ThreadStep& s) {
  static const char* const kinds[] = {"write", "waitForDescriptor", "sleep", "exit"};
  os << "{ " << kinds[static_cast<int>(s.kind)];
  if (s.kind == ThreadStep::Kind::write) os << "[" << s.bytes.from << "," << s.bytes.to << ")";
  if (s.postReport) os << " postReport";
  if (s.wakeIdleWaiters) os << " wakeIdleWaiters";
  return os << " }";
}

namespace {

using Outcome = std::variant<LoopActions, ThreadStep>;
using K = ThreadStep::Kind;

/// One event and what the policy must answer to it.
struct Step {
  std::string event;
  std::function<Outcome(WriterPolicy&)> apply;
  Outcome expected;
};

// The loop's events.
Step push(std::size_t bytes, LoopActions expected) {
  return {"push " + std::to_string(bytes), [=](WriterPolicy& p) -> Outcome { return p.linePushed(bytes); }, expected};
}
Step turnEnds(LoopActions expected, bool oneBuffer = true) {
  return {"turn ends", [=](WriterPolicy& p) -> Outcome { return p.turnEnded(oneBuffer); }, expected};
}
Step directWrote(std::size_t n, LoopActions expected) {
  return {"loop wrote " + std::to_string(n), [=](WriterPolicy& p) -> Outcome { return p.directWritten(n); },
          expected};
}
Step directBlocked(LoopActions expected) {
  return {"loop's write would block", [](WriterPolicy& p) -> Outcome { return p.directWouldBlock(); }, expected};
}
Step directFailed(std::errc error, LoopActions expected) {
  return {"loop's write failed",
          [=](WriterPolicy& p) -> Outcome { return p.directFailed(std::make_error_code(error)); }, expected};
}
Step report(LoopActions expected) {
  return {"report taken", [](WriterPolicy& p) -> Outcome { return p.reportTaken(); }, expected};
}
Step end() {
  return {"end", [](WriterPolicy& p) -> Outcome { return p.end(); }, LoopActions{.clearTurn = true}};
}

// The thread's events; a report it asks for is posted at once.
ThreadStep posting(WriterPolicy& p, ThreadStep step) {
  if (step.postReport) p.reportPosted();
  return step;
}
Step next(ThreadStep expected) {
  return {"thread asks", [](WriterPolicy& p) -> Outcome { return posting(p, p.next()); }, expected};
}
Step wrote(std::size_t n, ThreadStep expected) {
  return {"thread wrote " + std::to_string(n), [=](WriterPolicy& p) -> Outcome { return posting(p, p.written(n)); },
          expected};
}
Step blocked(ThreadStep expected) {
  return {"thread's write would block", [](WriterPolicy& p) -> Outcome { return posting(p, p.wouldBlock()); },
          expected};
}
Step failed(std::errc error, ThreadStep expected) {
  return {"thread failed",
          [=](WriterPolicy& p) -> Outcome { return posting(p, p.failed(std::make_error_code(error))); }, expected};
}

ThreadStep writes(std::uint64_t from, std::uint64_t to, bool report = false) {
  return ThreadStep{K::write, ByteRange{from, to}, report, false};
}
// Done with all it has: the loop hears of it, and so does a flush that waits.
ThreadStep sleepsIdle(bool report = true) { return ThreadStep{K::sleep, {}, report, true}; }
constexpr ThreadStep kWaits{K::waitForDescriptor, {}, false, false};

LostLines lost(std::errc error, std::size_t lines) { return LostLines{std::make_error_code(error), lines}; }

struct PolicyCase {
  std::string name;
  WriterPolicy::Options options;
  std::vector<Step> steps;
  bool idleAfter;
  std::size_t heldAfter;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class WriterPolicyTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(WriterPolicyTest, AnswersEachEvent) {
  const PolicyCase& c = GetParam();
  WriterPolicy policy(c.options);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    const Outcome got = step.apply(policy);
    if (const auto* loop = std::get_if<LoopActions>(&step.expected)) {
      EXPECT_EQ(std::get<LoopActions>(got), *loop) << "step " << i << ": " << step.event;
    } else {
      EXPECT_EQ(std::get<ThreadStep>(got), std::get<ThreadStep>(step.expected)) << "step " << i << ": " << step.event;
    }
  }
  EXPECT_EQ(policy.idle(), c.idleAfter);
  EXPECT_EQ(policy.heldBytes(), c.heldAfter);
}

WriterPolicy::Options holdBackAt(std::size_t bound) { return {bound, PastBound::holdBack, false, 512, 1 << 20}; }
WriterPolicy::Options dropAt(std::size_t bound) { return {bound, PastBound::drop, false, 512, 1 << 20}; }
WriterPolicy::Options direct(std::size_t bound = SIZE_MAX) { return {bound, PastBound::holdBack, true, 512, 1 << 20}; }
WriterPolicy::Options slicesOf(std::size_t slice) { return {SIZE_MAX, PastBound::holdBack, false, 512, slice}; }

// The bound: the sources hold back (or lines are dropped and counted) from the bound
// until the reader brings what is held down to half of it, as the thread's reports come.
INSTANTIATE_TEST_SUITE_P(
    Bound, WriterPolicyTest,
    testing::Values(
        PolicyCase{"HoldsBackAtTheBoundAndReleasesAtHalf",
                   holdBackAt(100),
                   {push(60, {.endTurnLater = true}), push(40, {.holdBack = true}),
                    push(10, {}),  // every line is taken
                    turnEnds({.handOver = ByteRange{0, 110}}), next(writes(0, 110)),
                    wrote(54, writes(54, 110, true)), report({}),  // 56 held: more than half
                    wrote(6, writes(60, 110, true)), report({.release = true}), wrote(50, sleepsIdle()),
                    report({.nowIdle = true})},
                   true,
                   0},
        PolicyCase{"DropsPastTheBoundAndTellsTheCountOnceBelowHalf",
                   dropAt(100),
                   {push(60, {.endTurnLater = true}), push(40, {}), push(10, {.drop = true}), push(5, {.drop = true}),
                    turnEnds({.handOver = ByteRange{0, 100}}), next(writes(0, 100)), wrote(40, writes(40, 100, true)),
                    push(7, {.drop = true}),  // 60 held: still full
                    report({}), wrote(60, sleepsIdle()), report({.release = true, .droppedLines = 3, .nowIdle = true}),
                    push(10, {.endTurnLater = true})},
                   false,
                   10},
        PolicyCase{"ThreadReportsOneAtATime",
                   slicesOf(100),
                   {push(250, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{0, 250}}),
                    next(writes(0, 100)), wrote(100, writes(100, 200, true)),
                    wrote(100, writes(200, 250)),  // the first report is still on its way
                    report({}), wrote(50, sleepsIdle()), report({.nowIdle = true})},
                   true,
                   0}),
    [](const auto& row) { return row.param.name; });

// Which bytes go out from where: a turn of a few bytes in one buffer is written from the
// loop while the thread has nothing; everything else, and what the loop could not write,
// goes to the thread. Nothing overtakes what was handed over before it.
INSTANTIATE_TEST_SUITE_P(
    Writes, WriterPolicyTest,
    testing::Values(
        PolicyCase{"AShortTurnIsWrittenFromTheLoop",
                   direct(),
                   {push(4, {.endTurnLater = true}), push(6, {}), turnEnds({.writeNow = ByteRange{0, 10}}),
                    next(ThreadStep{K::sleep}),  // the thread keeps off meanwhile
                    directWrote(10, {.clearTurn = true})},
                   true,
                   0},
        PolicyCase{"WhatTheLoopCouldNotWriteGoesToTheThread",
                   direct(),
                   {push(10, {.endTurnLater = true}), turnEnds({.writeNow = ByteRange{0, 10}}),
                    directWrote(4, {.handOver = ByteRange{4, 10}}), next(writes(4, 10)), wrote(6, sleepsIdle()),
                    push(10, {.endTurnLater = true}), turnEnds({.writeNow = ByteRange{10, 20}}),
                    directBlocked({.handOver = ByteRange{10, 20}}), next(writes(10, 20))},
                   false,
                   16},  // the loop released what it wrote; the thread has not reported
        PolicyCase{"ALargeTurnOrOneOfManyBuffersGoesToTheThread",
                   direct(),
                   {push(513, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{0, 513}}),
                    push(5, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{513, 518}}, false),
                    next(writes(0, 518)), wrote(518, sleepsIdle()), report({.nowIdle = true}),
                    push(5, {.endTurnLater = true}), turnEnds({.writeNow = ByteRange{518, 523}})},
                   false,
                   5},
        PolicyCase{"NothingOvertakesTheThread",
                   direct(),
                   {push(600, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{0, 600}}),
                    push(5, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{600, 605}})},
                   false,
                   605},
        PolicyCase{"AnEmptyTurnWritesNothing", direct(), {turnEnds({})}, true, 0}),
    [](const auto& row) { return row.param.name; });

// A failed write loses the lines not wholly written, counted, with the error it met: the
// write's own, or the wait's for a stream that takes nothing.
INSTANTIATE_TEST_SUITE_P(
    Failures, WriterPolicyTest,
    testing::Values(
        PolicyCase{"TheLoopsWriteLosesItsTurn",
                   direct(100),
                   {push(60, {.endTurnLater = true}), push(40, {.holdBack = true}),
                    turnEnds({.writeNow = ByteRange{0, 100}}, true),
                    directFailed(std::errc::broken_pipe,
                                 {.clearTurn = true, .release = true, .lost = lost(std::errc::broken_pipe, 2)})},
                   true,
                   0},
        PolicyCase{"TheThreadLosesTheLinesNotWhollyWritten",
                   holdBackAt(SIZE_MAX),
                   {push(10, {.endTurnLater = true}), push(10, {}), push(10, {}),
                    turnEnds({.handOver = ByteRange{0, 30}}), next(writes(0, 30)),
                    wrote(15, writes(15, 30, true)),  // inside the second line
                    failed(std::errc::no_space_on_device, sleepsIdle(false)),
                    report({.lost = lost(std::errc::no_space_on_device, 2), .nowIdle = true}),
                    // The writer goes on with lines handed over later.
                    push(10, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{30, 40}}),
                    next(writes(30, 40)), wrote(10, sleepsIdle())},
                   true,
                   10},
        PolicyCase{"AWaitThatFailsReportsItsOwnError",
                   holdBackAt(SIZE_MAX),
                   {push(10, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{0, 10}}), next(writes(0, 10)),
                    blocked(kWaits), next(writes(0, 10)), blocked(kWaits),
                    failed(std::errc::not_enough_memory, sleepsIdle()),
                    report({.lost = lost(std::errc::not_enough_memory, 1), .nowIdle = true})},
                   true,
                   0}),
    [](const auto& row) { return row.param.name; });

// Ending (on a signal): the line going out is completed, and no other line begins, whether
// it was pushed with that line, after it, or after the end.
INSTANTIATE_TEST_SUITE_P(
    Ending, WriterPolicyTest,
    testing::Values(
        PolicyCase{"LineBehindInTheSameTurn",
                   holdBackAt(SIZE_MAX),
                   {push(100, {.endTurnLater = true}), push(10, {}), turnEnds({.handOver = ByteRange{0, 110}}),
                    next(writes(0, 110)), end(),  // during the write: cut once it tells
                    wrote(50, writes(50, 100, true)), wrote(50, sleepsIdle(false)), push(5, {.drop = true}),
                    turnEnds({})},
                   true,
                   110},
        PolicyCase{"LineBehindInTheNextTurn",
                   holdBackAt(SIZE_MAX),
                   {push(100, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{0, 100}}), next(writes(0, 100)),
                    push(10, {.endTurnLater = true}), turnEnds({.handOver = ByteRange{100, 110}}),
                    wrote(50, writes(50, 110, true)), end(), wrote(50, sleepsIdle(false))},
                   true,
                   110},
        PolicyCase{"TheLineBehindHasBegun",
                   holdBackAt(SIZE_MAX),
                   {push(100, {.endTurnLater = true}), push(10, {}), push(10, {}),
                    turnEnds({.handOver = ByteRange{0, 120}}), next(writes(0, 120)), end(),
                    wrote(105, writes(105, 110, true)), wrote(5, sleepsIdle(false))},
                   true,
                   120},
        PolicyCase{"ShortLineWrittenLineBehindNotBegun",
                   direct(),
                   {push(4, {.endTurnLater = true}), turnEnds({.writeNow = ByteRange{0, 4}}),
                    directWrote(4, {.clearTurn = true}), push(10, {.endTurnLater = true}), end(), turnEnds({})},
                   true,
                   10},
        PolicyCase{"WhileWaitingForTheStream",
                   holdBackAt(SIZE_MAX),
                   {push(100, {.endTurnLater = true}), push(10, {}), turnEnds({.handOver = ByteRange{0, 110}}),
                    next(writes(0, 110)), wrote(30, writes(30, 110, true)), blocked(kWaits), end(),
                    next(writes(30, 100))},
                   false,
                   110},
        PolicyCase{"AtALineEndWhileWaiting",
                   holdBackAt(SIZE_MAX),
                   {push(100, {.endTurnLater = true}), push(10, {}), turnEnds({.handOver = ByteRange{0, 110}}),
                    next(writes(0, 110)), wrote(100, writes(100, 110, true)), blocked(kWaits), end(),
                    next(ThreadStep{K::sleep})},
                   true,
                   110}),
    [](const auto& row) { return row.param.name; });

// A flush that blocks the loop's thread, by the time it is given.
TEST(WriterPolicyFlushTest, WaitsUntilIdleOrTheDeadline) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point t0{};
  WriterPolicy policy(holdBackAt(SIZE_MAX));
  EXPECT_EQ(policy.flushing(t0, t0), (FlushStep{FlushStep::Kind::done, {}}));
  policy.linePushed(10);
  policy.turnEnded(true);
  EXPECT_EQ(policy.flushing(t0, t0 + 2s), (FlushStep{FlushStep::Kind::wait, t0 + 2s}));
  (void)policy.next();
  EXPECT_EQ(policy.flushing(t0 + 1999ms, t0 + 2s), (FlushStep{FlushStep::Kind::wait, t0 + 2s}));
  EXPECT_EQ(policy.flushing(t0 + 2s, t0 + 2s), (FlushStep{FlushStep::Kind::giveUp, {}}));
  (void)policy.written(10);
  EXPECT_EQ(policy.flushing(t0 + 3s, t0 + 2s), (FlushStep{FlushStep::Kind::done, {}}));
}

// Once the writer is gone, the thread writes what it has, reports nothing, and exits.
TEST(WriterPolicyStopTest, TheThreadFinishesSilentlyAndExits) {
  WriterPolicy policy(holdBackAt(SIZE_MAX));
  policy.linePushed(10);
  policy.turnEnded(false);
  EXPECT_EQ(policy.next(), writes(0, 10));
  policy.stop();
  EXPECT_EQ(policy.written(10), (ThreadStep{K::exit, {}, false, true}));
}

}  // namespace
}  // namespace transport
