#include "transport/output_batch.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace transport {
namespace {

// The bound's decisions: full on reaching the bound, and not again until down to half, so
// that a source held back is not resumed for every line the reader takes.
TEST(HeldBytesTest, FullFromTheBoundDownToHalfOfIt) {
  struct Step {
    char op;  // '+' adds, '-' removes
    std::size_t bytes;
    bool changes;  // add: became full; remove: stopped being full
    bool full;
  };
  const Step steps[] = {
      {'+', 99, false, false},  {'+', 1, true, true},    // reaches 100
      {'+', 50, false, true},   {'-', 99, false, true},  // 51 left: still over half
      {'-', 1, true, false},    {'-', 10, false, false},  // 50: half, no longer full
      {'+', 49, false, false},  {'+', 300, true, true},   // a line far past the bound
      {'-', 1000, true, false},                           // more than held: a failed write's rest
  };
  HeldBytes held(100);
  std::size_t expected = 0;
  for (const Step& step : steps) {
    const bool changed = step.op == '+' ? held.add(step.bytes) : held.remove(step.bytes);
    expected = step.op == '+' ? expected + step.bytes : expected - std::min(expected, step.bytes);
    EXPECT_EQ(changed, step.changes) << step.op << step.bytes;
    EXPECT_EQ(held.full(), step.full) << step.op << step.bytes;
    EXPECT_EQ(held.held(), expected);
  }
}

std::string joined(const OutputBatch& batch) {
  std::string all;
  for (const OutputChunk& chunk : batch.chunks()) all += chunk.bytes();
  return all;
}

// A batch that waits for a slow reader holds about its own bytes: long lines copied in
// share a block that grows to them (once, a fresh 8 MiB block per turn held them), and
// short ones a string; each at most doubles.
TEST(OutputBatchTest, BuffersAreSizedToWhatTheyHold) {
  OutputBatch batch;
  std::string expected;
  const std::string shortLine = std::string(99, 's') + "\n";
  const std::string longLine = std::string(70 * 1000 - 1, 'L') + "\n";
  for (int i = 0; i < 3; ++i) {
    batch.add(std::string_view(longLine));
    expected += longLine;
  }
  batch.add(std::string_view(shortLine));
  expected += shortLine;
  ASSERT_EQ(batch.chunks().size(), 2u);
  EXPECT_TRUE(batch.chunks()[0].gathering);
  EXPECT_LE(batch.chunks()[0].block.size(), 2 * 3 * longLine.size());
  EXPECT_LE(batch.chunks()[1].text.capacity(), 2 * shortLine.size());
  EXPECT_EQ(batch.bytes(), expected.size());
  EXPECT_EQ(batch.lines(), 4u);
  EXPECT_EQ(joined(batch), expected);
}

// Lines keep their order whichever way each travels: copied, moved in, or a body written
// from the block it was read into.
TEST(OutputBatchTest, KeepsTheOrderOfEveryKindOfLine) {
  OutputBatch batch;
  const std::string moved = std::string(kLongOutputLine, 'm') + "\n";
  ByteBlock block = ByteBlock::allocate(16);
  std::memcpy(block.data(), "..body..", 8);
  const std::string_view body(block.data() + 2, 4);
  batch.add(std::string("a\n"));
  batch.add(std::string(moved));
  batch.add(std::string_view("b\n"));
  batch.add("head[", std::move(block), body, "]tail\n");
  batch.add(std::string_view(moved));
  EXPECT_EQ(joined(batch), "a\n" + moved + "b\nhead[body]tail\n" + moved);
  EXPECT_EQ(batch.lines(), 5u);
  EXPECT_EQ(batch.bytes(), joined(batch).size());
}

// A block lent by a written batch takes the long lines of the next, whose pages then need
// not be faulted in again; unused, it comes back.
TEST(OutputBatchTest, ALentBlockTakesTheLongLinesAndComesBack) {
  ByteBlock block = ByteBlock::allocate(1 << 20);
  const char* const lent = block.data();
  OutputBatch unused;
  unused.lendBlock(std::move(block));
  unused.add(std::string_view("short\n"));
  ByteBlock back = unused.reclaimBlock();
  EXPECT_EQ(back.data(), lent);
  OutputBatch used;
  used.lendBlock(std::move(back));
  const std::string longLine = std::string(100000, 'L') + "\n";
  used.add(std::string_view(longLine));
  ASSERT_EQ(used.chunks().size(), 1u);
  EXPECT_EQ(used.chunks()[0].block.data(), lent);
  EXPECT_EQ(joined(used), longLine);
  EXPECT_EQ(used.reclaimBlock().data(), lent);
}

}  // namespace
}  // namespace transport
