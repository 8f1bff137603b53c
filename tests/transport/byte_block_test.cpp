#include "transport/byte_block.hpp"

#include <cstring>

#include <gtest/gtest.h>

namespace transport {
namespace {

// Growing keeps what it is told to keep, across every way a block grows (small to small,
// small to mapped, mapped to mapped), and moving it hands the bytes over.
TEST(ByteBlockTest, GrowingKeepsTheBytesItIsToldToKeep) {
  ByteBlock block = ByteBlock::allocate(1000);
  auto fill = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) block.data()[i] = static_cast<char>(i * 7 % 251);
  };
  auto kept = [&](std::size_t to) {
    for (std::size_t i = 0; i < to; ++i) {
      if (block.data()[i] != static_cast<char>(i * 7 % 251)) return false;
    }
    return true;
  };
  fill(0, 1000);
  std::size_t size = 1000;
  for (std::size_t next : {std::size_t{4000}, std::size_t{3} << 20, std::size_t{16} << 20}) {
    block.grow(next, size);
    ASSERT_GE(block.size(), next);
    EXPECT_TRUE(kept(size)) << next;
    fill(size, next);
    size = next;
  }
  ByteBlock moved = std::move(block);
  EXPECT_FALSE(block);
  std::swap(block, moved);
  EXPECT_TRUE(kept(size));
  block.release();
  EXPECT_FALSE(block);
}

}  // namespace
}  // namespace transport
