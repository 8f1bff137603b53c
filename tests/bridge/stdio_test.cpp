#include "bridge/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace bridge {
namespace {

// A regular file holding `content`, opened for reading; standard input may be one.
class InputFile {
 public:
  explicit InputFile(const std::string& content) {
    char path[] = "/tmp/mcpb-stdin-XXXXXX";
    fd_ = mkstemp(path);
    ::unlink(path);
    EXPECT_FALSE(writeAll(fd_, content));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~InputFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Every line the scanner yields, then "<error>" if it stopped on an error.
std::vector<std::string> scanAll(int fd) {
  LineScanner scanner(fd);
  std::vector<std::string> lines;
  while (auto next = scanner.next()) {
    lines.push_back(*next ? **next : "<error>");
  }
  return lines;
}

TEST(LineScannerTest, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
  InputFile input("a\nb\r\n\n \r\r\nlast\r");
  EXPECT_EQ(scanAll(input.fd()), (std::vector<std::string>{"a", "b", "", " \r", "last"}));
}

TEST(LineScannerTest, AbsentOrEmptyInputEndsAtOnce) {
  EXPECT_TRUE(scanAll(-1).empty());
  InputFile empty("");
  EXPECT_TRUE(scanAll(empty.fd()).empty());
}

TEST(LineScannerTest, LineLimitCountsTheLineFeed) {
  const std::string longest(kStdinMaxLine - 1, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\n" + longest + "\nb\n", {"a", longest, "b"}},
      {longest, {longest}},                                       // a last line without line feed
      {"a\n" + longest + "x\nb\n", {"a", "<error>"}},              // nothing after the long line is read
      {longest + "x", {"<error>"}},
  };
  for (const Case& c : cases) {
    InputFile input(c.input);
    auto lines = scanAll(input.fd());
    ASSERT_EQ(lines.size(), c.lines.size());
    EXPECT_TRUE(lines == c.lines);
  }
}

TEST(LineQueueTest, CancelReleasesAProducerWaitingForRoom) {
  asio::io_context loop;
  auto queue = std::make_shared<LineQueue>(loop.get_executor(), 2);
  ASSERT_TRUE(queue->push({"1", {}}));
  ASSERT_TRUE(queue->push({"2", {}}));
  bool pushedThird = true;
  std::thread producer([&] { pushedThird = queue->push({"3", {}}); });
  queue->cancel();
  producer.join();
  EXPECT_FALSE(pushedThird);
  EXPECT_EQ(queue->tryPop()->line, "1");
}

TEST(LineQueueTest, LoopWakesForLinesFromAnotherThread) {
  asio::io_context loop;
  auto queue = std::make_shared<LineQueue>(loop.get_executor(), 16);
  std::vector<std::string> received;
  auto consume = [](std::shared_ptr<LineQueue> q, std::vector<std::string>& out) -> asio::awaitable<void> {
    for (;;) {
      while (auto item = q->tryPop()) out.push_back(item->line);
      if (q->finished()) co_return;
      co_await q->waitReady();
    }
  };
  asio::co_spawn(loop, consume(queue, received), asio::detached);
  std::thread producer([queue] {
    for (int i = 0; i < 100; ++i) queue->push({std::to_string(i), {}});
    queue->close();
  });
  loop.run();
  producer.join();
  ASSERT_EQ(received.size(), 100u);
  EXPECT_EQ(received.front(), "0");
  EXPECT_EQ(received.back(), "99");
}

// Reads exactly `size` bytes from the pipe and returns how many arrived.
std::size_t readExactly(int fd, std::size_t size) {
  std::string buffer(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Everything written to the pipe until its writing end is closed.
std::string drainPipe(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(LineWriterTest, WritesWholeLinesInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context loop;
  std::vector<bool> ok;
  {
    LineWriter writer(loop.get_executor(), fds[1]);
    auto writeLines = [](LineWriter& w, std::vector<bool>& results) -> asio::awaitable<void> {
      for (const char* line : {"one\n", "two\n"}) results.push_back(bool(co_await w.write(line)));
    };
    asio::co_spawn(loop, writeLines(writer, ok), asio::detached);
    loop.run();
  }
  ::close(fds[1]);
  EXPECT_EQ(drainPipe(fds[0]), "one\ntwo\n");
  ::close(fds[0]);
  EXPECT_EQ(ok, (std::vector<bool>{true, true}));
}

TEST(LineWriterTest, FlushWaitsForPostedLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context loop;
  {
    LineWriter writer(loop.get_executor(), fds[1]);
    for (int i = 0; i < 100; ++i) writer.post("line " + std::to_string(i) + "\n");
    writer.flush(std::chrono::steady_clock::time_point::max());
  }
  ::close(fds[1]);
  std::string out = drainPipe(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 100);
  EXPECT_TRUE(out.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(out.ends_with("line 99\n"));
}

TEST(LineWriterTest, FlushGivesUpWhenNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context loop;
  LineWriter writer(loop.get_executor(), fds[1]);
  writer.post(std::string(1 << 20, 'x'));  // more than a pipe holds
  writer.flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  // Unblock the writer thread before the pipe goes away.
  EXPECT_EQ(readExactly(fds[0], 1 << 20), std::size_t{1} << 20);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace bridge
