#include "transport/line_framer.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/error.hpp"

namespace transport {
namespace {

// Every line the framer yields from `pieces`, each written into its room as a read does,
// then "<error>" if it stopped on a line over the limit; the stream ends after the last.
std::vector<std::string> frame(const LinePolicy& policy, const std::vector<std::string_view>& pieces) {
  LineFramer framer(policy);
  std::vector<std::string> lines;
  const auto drain = [&] {
    while (auto line = framer.next()) {
      if (!*line) {
        EXPECT_EQ(line->error(), Errc::lineTooLong);
        lines.emplace_back("<error>");
        return;
      }
      lines.emplace_back(**line);
    }
  };
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const std::span<char> room = framer.room();
      const std::size_t n = std::min(room.size(), piece.size());
      std::memcpy(room.data(), piece.data(), n);
      framer.commit(n);
      piece.remove_prefix(n);
      drain();
    }
  }
  framer.finish();
  drain();
  EXPECT_TRUE(framer.finished());
  EXPECT_EQ(framer.next(), std::nullopt);
  return lines;
}

// `policy` allowing at most `maxLine` bytes before a line feed.
LinePolicy withMax(LinePolicy policy, std::size_t maxLine) {
  policy.maxLine = maxLine;
  return policy;
}

struct FramingRow {
  const char* name;
  LinePolicy policy;
  std::string input;
  std::vector<std::string> lines;
};

// Standard input drops one carriage return and keeps a last line without line feed; the
// app's replies keep every byte and count no line before its line feed. Both count a
// carriage return against the limit, and refuse a line over it as soon as it is seen.
TEST(LineFramerTest, CutsLinesTheSameWhereverTheInputIsCut) {
  const LinePolicy input4 = withMax(kInputLines, 4);
  const LinePolicy replies4 = replyLines(4);
  const FramingRow rows[] = {
      {"input: endings", kInputLines, "a\nb\r\n\n \r\r\nlast\r", {"a", "b", "", " \r", "last"}},
      {"replies: endings", replyLines(), "a\nb\r\n\n \r\r\nlast\r", {"a", "b\r", "", " \r\r"}},
      {"input: nothing", kInputLines, "", {}},
      {"replies: nothing", replyLines(), "", {}},
      {"input: longest lines", input4, "abcd\nabc\r\nabcd", {"abcd", "abc", "abcd"}},
      {"input: carriage return counts", input4, "ok\nabcd\r\nmore\n", {"ok", "<error>"}},
      {"input: nothing after a long line", input4, "ok\nabcde\nmore\n", {"ok", "<error>"}},
      {"input: long last line", input4, "ok\nabcde", {"ok", "<error>"}},
      {"replies: longest lines", replies4, "abcd\nab\r\n", {"abcd", "ab\r"}},
      {"replies: nothing after a long line", replies4, "ok\nabcde\nnot read\n", {"ok", "<error>"}},
      {"replies: long before its line feed", replies4, "ok\nabcde", {"ok", "<error>"}},
      {"replies: no line without line feed", replies4, "ok\nabcd", {"ok"}},
  };
  for (const FramingRow& row : rows) {
    const std::string_view input = row.input;
    EXPECT_EQ(frame(row.policy, {input}), row.lines) << row.name << ", whole";
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      EXPECT_EQ(frame(row.policy, {input.substr(0, cut), input.substr(cut)}), row.lines) << row.name << ", cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    EXPECT_EQ(frame(row.policy, bytes), row.lines) << row.name << ", byte by byte";
  }
}

// Lines longer than one read grow the buffer, up to the real limits: standard input's
// 1 MiB counted with the line feed, and the app's lines at any length below theirs.
TEST(LineFramerTest, LongLinesAreWholeWhateverTheReadSizes) {
  const std::string longestInput(kMaxInputLine, 'x');
  const std::string big(700 * 1024, 'b');
  const FramingRow rows[] = {
      {"input: longest line", kInputLines, "a\n" + longestInput + "\nb\n", {"a", longestInput, "b"}},
      {"input: longest last line", kInputLines, longestInput, {longestInput}},
      {"input: one byte over", kInputLines, "a\n" + longestInput + "x\nb\n", {"a", "<error>"}},
      {"input: last line one byte over", kInputLines, longestInput + "x", {"<error>"}},
      {"replies: long lines", replyLines(), "a\n\n" + big + "\nc\r\n" + big + "x\nlast", {"a", "", big, "c\r", big + "x"}},
  };
  for (const FramingRow& row : rows) {
    for (std::size_t readSize : {std::size_t{4096}, std::size_t{65536}, std::size_t{65537}, std::size_t{4} << 20}) {
      std::vector<std::string_view> pieces;
      for (std::size_t at = 0; at < row.input.size(); at += readSize) {
        pieces.push_back(std::string_view(row.input).substr(at, readSize));
      }
      EXPECT_TRUE(frame(row.policy, pieces) == row.lines) << row.name << " in reads of " << readSize;
    }
  }
}

TEST(LineFramerTest, AppendCopiesBytesIn) {
  LineFramer framer(kInputLines);
  framer.append("one\ntw");
  framer.append("o\n");
  EXPECT_EQ(framer.next(), "one");
  EXPECT_EQ(framer.next(), "two");
  EXPECT_EQ(framer.next(), std::nullopt);
}

TEST(LineFramerTest, DetachHandsOverTheLineAndKeepsWhatFollows) {
  const std::string big(600 * 1024, 'b');
  const std::string text = "first\n" + big + "\nnext li";
  std::string_view input = text;
  LineFramer framer(replyLines());
  std::vector<std::string_view> lines;
  while (lines.size() < 2) {
    const std::span<char> room = framer.room();
    const std::size_t n = std::min(room.size(), input.size());
    std::memcpy(room.data(), input.data(), n);
    framer.commit(n);
    input.remove_prefix(n);
    while (auto next = framer.next()) lines.push_back(**next);
  }
  const ByteBlock block = framer.detach();
  ASSERT_TRUE(block);
  EXPECT_TRUE(lines[1] == big);  // still readable: it lies in the block now
  EXPECT_GE(block.data() + block.size(), lines[1].data() + lines[1].size());

  const std::span<char> room = framer.room();
  std::memcpy(room.data(), "ne\n", 3);
  framer.commit(3);
  auto next = framer.next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "next line");
}

TEST(LineFramerTest, TrimGivesAGrownBufferBackOnlyWhenEmpty) {
  LineFramer framer(replyLines());
  const std::string big(2 * 1024 * 1024, 'b');
  framer.append(big + "\npartial");
  EXPECT_TRUE(framer.next() && framer.capacity() > big.size());
  const std::size_t grown = framer.capacity();
  EXPECT_EQ(framer.next(), std::nullopt);
  framer.trim();  // "partial" is still there
  EXPECT_EQ(framer.capacity(), grown);
  framer.append("\n");
  EXPECT_EQ(framer.next(), "partial");
  framer.trim();
  EXPECT_EQ(framer.capacity(), 0u);
}

}  // namespace
}  // namespace transport
