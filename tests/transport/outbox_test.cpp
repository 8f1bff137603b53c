#include "transport/outbox.hpp"

#include <string>

#include <gtest/gtest.h>

namespace transport {
namespace {

// The outbox must hand out exactly what was appended, in order, however appends and
// partial sends interleave (growing, reclaiming the consumed front, emptying).
TEST(OutboxTest, PendingBytesAreWhatWasAppendedAndNotYetConsumed) {
  Outbox outbox;
  std::string expected;  // what should be pending
  std::uint64_t appended = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string line = std::string(static_cast<std::size_t>(1 + (round * 37) % 3000), char('a' + round % 26)) + "\n";
    outbox.append(line);
    expected += line;
    appended += line.size();
    // Consume a varying share: sometimes nothing, sometimes everything.
    const std::size_t n = (round % 5 == 0) ? 0 : (round % 7 == 0) ? expected.size() : expected.size() / 3;
    outbox.consume(n);
    expected.erase(0, n);
    ASSERT_EQ(outbox.pending(), expected) << "round " << round;
    ASSERT_EQ(outbox.appendedTotal(), appended);
    ASSERT_EQ(outbox.consumedTotal(), appended - expected.size());
  }
  outbox.clear();
  EXPECT_TRUE(outbox.empty());
  EXPECT_EQ(outbox.consumedTotal(), appended);
}

}  // namespace
}  // namespace transport
