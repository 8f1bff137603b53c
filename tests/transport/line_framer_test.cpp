#include "bridge/reply_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

// Feeds `input` in reads of at most `readSize` bytes; returns every line, then "<error: …>"
// if reading stopped on one.
std::vector<std::string> splitAll(ReplyBuffer& buffer, std::string_view input, std::size_t readSize) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    std::span<char> room = buffer.room();
    const std::size_t n = std::min({room.size(), readSize, input.size()});
    std::memcpy(room.data(), input.data(), n);
    buffer.commit(n);
    input.remove_prefix(n);
    while (auto line = buffer.next()) {
      if (!*line) {
        lines.push_back("<error: " + line->error().message + ">");
        return lines;
      }
      lines.emplace_back(**line);
    }
  }
  return lines;
}

TEST(ReplyBufferTest, SplitsLinesWhateverTheReadSizes) {
  const std::string big(700 * 1024, 'b');  // longer than one read: the buffer grows
  const std::string input = "a\n\n" + big + "\nc\r\n" + big + "x\nlast-without-line-feed";
  for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 30}) {
    ReplyBuffer buffer;
    const auto lines = splitAll(buffer, readSize == 1 ? "a\nbc\n\nd" : input, readSize);
    if (readSize == 1) {
      EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", ""}));
      continue;
    }
    ASSERT_EQ(lines.size(), 5u) << readSize;
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(lines[2] == big) << readSize;
    EXPECT_EQ(lines[3], "c\r");  // the reader keeps the carriage return; the JSON layer trims it
    EXPECT_TRUE(lines[4] == big + "x") << readSize;
  }
}

TEST(ReplyBufferTest, ALineOverTheLimitFailsOnceEvenBeforeItsLineFeed) {
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {std::string(10, 'x') + "\nok\n", {std::string(10, 'x'), "ok"}},  // exactly the limit
      {"ok\n" + std::string(11, 'x') + "\nnot read\n",
       {"ok", "<error: reply line from the app longer than 10 bytes>"}},
      {"ok\n" + std::string(11, 'x'), {"ok", "<error: reply line from the app longer than 10 bytes>"}},
  };
  for (const auto& c : cases) {
    for (std::size_t readSize : {std::size_t{3}, std::size_t{1} << 20}) {
      ReplyBuffer buffer(10);
      EXPECT_EQ(splitAll(buffer, c.input, readSize), c.lines) << c.input;
      EXPECT_EQ(buffer.next(), std::nullopt);
    }
  }
}

TEST(ReplyBufferTest, DetachHandsOverTheLineAndKeepsWhatFollows) {
  const std::string big(600 * 1024, 'b');
  const std::string text = "first\n" + big + "\nnext li";
  std::string_view input = text;
  ReplyBuffer buffer;
  std::vector<std::string_view> lines;
  while (lines.size() < 2) {
    const std::span<char> room = buffer.room();
    const std::size_t n = std::min(room.size(), input.size());
    std::memcpy(room.data(), input.data(), n);
    buffer.commit(n);
    input.remove_prefix(n);
    while (auto next = buffer.next()) lines.push_back(**next);
  }
  const ByteBlock block = buffer.detach();
  ASSERT_TRUE(block);
  EXPECT_TRUE(lines[1] == big);  // still readable: it lies in the block now
  EXPECT_GE(block.data() + block.size(), lines[1].data() + lines[1].size());

  const std::span<char> room = buffer.room();
  std::memcpy(room.data(), "ne\n", 3);
  buffer.commit(3);
  auto next = buffer.next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "next line");
}

TEST(ReplyBufferTest, TrimGivesAGrownBufferBackOnlyWhenEmpty) {
  ReplyBuffer buffer;
  const std::string big(2 * 1024 * 1024, 'b');
  EXPECT_EQ(splitAll(buffer, big + "\npartial", big.size() + 8).size(), 1u);
  const std::size_t grown = buffer.capacity();
  EXPECT_GT(grown, big.size());
  buffer.trim();  // "partial" is still there
  EXPECT_EQ(buffer.capacity(), grown);
  EXPECT_EQ(splitAll(buffer, "\n", 1), std::vector<std::string>{"partial"});
  buffer.trim();
  EXPECT_EQ(buffer.capacity(), 0u);
}

}  // namespace
}  // namespace bridge
