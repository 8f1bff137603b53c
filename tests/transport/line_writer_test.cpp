#include "transport/line_writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace transport {
namespace {

// Everything written to the pipe until its writing end is closed.
std::string drainPipe(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Fills the pipe until it takes no more, whatever its capacity: a writer behind it then
// blocks until someone reads. Returns how many bytes it holds.
std::size_t fillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string block(4096, 'f');
  std::size_t filled = 0;
  ssize_t n;
  while ((n = ::write(fd, block.data(), block.size())) > 0) filled += static_cast<std::size_t>(n);
  while ((n = ::write(fd, "f", 1)) > 0) ++filled;  // the last page, a byte at a time
  EXPECT_EQ(::fcntl(fd, F_SETFL, flags), 0);
  return filled;
}

// Reads from the pipe until `received` holds more than `size` bytes.
void readMoreThan(int fd, std::size_t size, std::string& received) {
  char buffer[4096];
  while (received.size() <= size) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// The end of a turn of the loop.
asio::awaitable<void> nextTurn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Whole lines in the order they were pushed, whichever way each turn's lines went out:
// small turns written from the loop, large ones (and long lines) by the thread.
TEST(LineWriterTest, WritesWholeLinesInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string expected;
  std::thread reader([&] { EXPECT_EQ(drainPipe(fds[0]), expected); });
  {
    asio::io_context loop;
    LineWriter writer(loop.get_executor(), fds[1]);
    auto pushLines = [](LineWriter& w, std::string& all) -> asio::awaitable<void> {
      for (int turn = 0; turn < 50; ++turn) {
        const int count = turn % 10 == 0 ? 2000 : 1 + turn % 3;
        for (int i = 0; i < count; ++i) {
          std::string line = "turn " + std::to_string(turn) + " line " + std::to_string(i) + "\n";
          if (turn % 7 == 3 && i == 0) line = std::string(200000, 'L') + "\n";
          all += line;
          if (i % 2 == 0) {
            w.push(std::move(line));
          } else {
            w.push(std::string_view(line));
          }
        }
        co_await nextTurn();
      }
      co_await w.waitIdle();
    };
    asio::co_spawn(loop, pushLines(writer, expected), asio::detached);
    loop.run();
    EXPECT_TRUE(writer.idle());
    EXPECT_EQ(writer.heldBytes(), 0u);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
}

TEST(LineWriterTest, AFewShortLinesNeedNoThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context loop;
  LineWriter writer(loop.get_executor(), fds[1]);
  writer.push(std::string("one\n"));
  writer.push(std::string_view("two\n"));
  loop.run();
  EXPECT_FALSE(writer.threadStarted());
  EXPECT_TRUE(writer.idle());
  ::close(fds[1]);
  EXPECT_EQ(drainPipe(fds[0]), "one\ntwo\n");
  ::close(fds[0]);
}

// How much of a turn the loop writes itself, by what the stream is: on macOS, where
// PIPE_BUF is 512 bytes, hosts that give a socket pair must not send every line over 512
// bytes through the thread.
TEST(LineWriterTest, DirectWriteMaxComesFromTheKindOfDescriptor) {
  char folder[] = "/tmp/mcpb-direct-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string fifoPath = std::string(folder) + "/fifo";
  const std::string filePath = std::string(folder) + "/file";
  ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
  int pipeEnds[2];
  int socketEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
  const int fifo = ::open(fifoPath.c_str(), O_RDWR);
  const int file = ::open(filePath.c_str(), O_WRONLY | O_CREAT, 0600);
  const int devNull = ::open("/dev/null", O_WRONLY);
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(fifo, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(devNull, 0);
  struct Row {
    const char* kind;
    int fd;
    std::size_t max;
  };
  const Row rows[] = {
      {"socket", socketEnds[1], std::numeric_limits<std::size_t>::max()},
      {"pipe", pipeEnds[1], PIPE_BUF},
      {"named FIFO", fifo, PIPE_BUF},
      {"regular file", file, PIPE_BUF},
      {"/dev/null", devNull, PIPE_BUF},
      {"terminal", terminal, 0},
      {"no descriptor", -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    if (row.fd == terminal && terminal < 0) continue;  // no pseudo-terminal here
    EXPECT_EQ(directWriteMax(row.fd), row.max);
  }
  for (int fd : {pipeEnds[0], pipeEnds[1], socketEnds[0], socketEnds[1], fifo, file, devNull, terminal}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(fifoPath.c_str());
  ::unlink(filePath.c_str());
  ::rmdir(folder);
}

// A line longer than any system's PIPE_BUF (and shorter than any system's socket buffer):
// the loop sends it to a socket itself, and leaves it to the thread on a pipe.
TEST(LineWriterTest, ALineLongerThanPipeBufNeedsNoThreadOnASocket) {
  const std::string line = std::string(5000, 's') + "\n";
  struct Row {
    const char* kind;
    bool socket;
    bool threaded;
  };
  for (const Row row : {Row{"socket", true, false}, Row{"pipe", false, true}}) {
    SCOPED_TRACE(row.kind);
    int fds[2];
    ASSERT_EQ(row.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    std::thread reader([&] { EXPECT_EQ(drainPipe(fds[0]), line); });
    {
      asio::io_context loop;
      LineWriter writer(loop.get_executor(), fds[1]);
      writer.push(std::string_view(line));
      writer.flush(*makeSteadyAlarmClock(loop.get_executor(), [] {}), AlarmClock::TimePoint::max());
      EXPECT_EQ(writer.threadStarted(), row.threaded);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
  }
}

TEST(LineWriterTest, ABodyFromABlockIsWrittenBetweenItsHeadAndTail) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread reader([&] { EXPECT_EQ(drainPipe(fds[0]), "before\nhead[" + std::string(100000, 'b') + "]tail\nafter\n"); });
  {
    asio::io_context loop;
    LineWriter writer(loop.get_executor(), fds[1]);
    ByteBlock block = ByteBlock::allocate(100010);
    std::memset(block.data(), 'b', block.size());
    const std::string_view body(block.data() + 5, 100000);
    writer.push(std::string_view("before\n"));
    writer.push("head[", std::move(block), body, "]tail\n");
    writer.push(std::string("after\n"));
    writer.flush(*makeSteadyAlarmClock(loop.get_executor(), [] {}), AlarmClock::TimePoint::max());
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
}

// A block a line was written from comes back for the next long line: its pages are in
// memory already. None is offered that is too small for the line asked for.
TEST(LineWriterTest, OffersTheBlockALineWasWrittenFrom) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread reader([&] { EXPECT_EQ(drainPipe(fds[0]), std::string(100000, 'b') + "\n" + std::string(50000, 'c') + "\n"); });
  {
    asio::io_context loop;
    LineWriter writer(loop.get_executor(), fds[1]);
    EXPECT_FALSE(writer.spareBlock(1));
    ByteBlock block = ByteBlock::allocate(100000);
    std::memset(block.data(), 'b', 100000);
    const char* const first = block.data();
    const std::string_view body(block.data(), 100000);
    writer.push("", std::move(block), body, "\n");
    writer.flush(*makeSteadyAlarmClock(loop.get_executor(), [] {}), AlarmClock::TimePoint::max());
    // The thread keeps it just after the line is written: asked for until it is there.
    ByteBlock again;
    for (int attempt = 0; attempt < 1000000 && !again; ++attempt) {
      EXPECT_FALSE(writer.spareBlock(100001));
      again = writer.spareBlock(50000);
      std::this_thread::yield();
    }
    ASSERT_EQ(again.data(), first);
    EXPECT_FALSE(writer.spareBlock(1));  // handed out once
    std::memset(again.data(), 'c', 50000);
    const std::string_view second(again.data(), 50000);
    writer.push("", std::move(again), second, "\n");
    writer.flush(*makeSteadyAlarmClock(loop.get_executor(), [] {}), AlarmClock::TimePoint::max());
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
}

TEST(LineWriterTest, FailedWritesReportTheirLines) {
  // A descriptor open for reading only cannot be written.
  const int readOnly = ::open("/dev/null", O_RDONLY);
  asio::io_context loop;
  std::error_code error;
  std::size_t lost = 0;
  LineWriterOptions options;
  options.onFailure = [&](std::error_code e, std::size_t lines) {
    error = e;
    lost += lines;
  };
  LineWriter writer(loop.get_executor(), readOnly, options);
  auto pushAndWait = [](LineWriter& w) -> asio::awaitable<void> {
    w.push(std::string("a\n"));
    w.push(std::string("b\n"));
    co_await w.waitIdle();
  };
  asio::co_spawn(loop, pushAndWait(writer), asio::detached);
  loop.run();
  EXPECT_EQ(error, std::error_code(EBADF, std::generic_category()));
  EXPECT_EQ(lost, 2u);
  EXPECT_EQ(writer.heldBytes(), 0u);
  ::close(readOnly);
}

TEST(LineWriterTest, FlushGivesUpWhenNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::size_t filled = fillPipe(fds[1]);
  asio::io_context loop;
  LineWriter writer(loop.get_executor(), fds[1]);
  writer.push(std::string("x\n"));
  const auto clock = makeSteadyAlarmClock(loop.get_executor(), [] {});
  writer.flush(*clock, clock->now());  // the deadline has passed: no waiting
  EXPECT_FALSE(writer.idle());
  // Unblock the writer thread by reading what it writes, before the pipe goes away: closing
  // the write end under a write that is still running would race with it.
  std::string received;
  readMoreThan(fds[0], filled + 1, received);
  EXPECT_EQ(received.substr(filled), "x\n");
  ::close(fds[1]);
  ::close(fds[0]);
}

// Ending (on a signal) with a real stream: the line going out is completed, and no other
// line begins. The cases are the policy's (writer_policy_test); this is the thread's path.
TEST(LineWriterTest, EndingCompletesTheLineGoingOutAndBeginsNoOther) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::size_t filled = fillPipe(fds[1]);
  // Longer than the pipe holds and than the reader takes before the end, so still going out
  // then; and longer than one write of the thread, which cannot be cut short.
  const std::string going = std::string(std::max<std::size_t>(2 * filled + 8192, 1 << 20), 'a') + "\n";
  asio::io_context loop;
  LineWriter writer(loop.get_executor(), fds[1]);
  writer.push(std::string_view(going));
  loop.poll();  // handed to the thread, which blocks behind the full pipe
  writer.push(std::string_view("behind it\n"));
  loop.poll();  // handed over behind the long line
  // Once the reader has more than the filling, the long line has begun going out.
  std::string received;
  readMoreThan(fds[0], filled, received);

  writer.endAfterCurrentLine();
  writer.push(std::string_view("pushed after the end\n"));
  loop.poll();
  std::thread reader([&] { received += drainPipe(fds[0]); });
  writer.flush(*makeSteadyAlarmClock(loop.get_executor(), [] {}), AlarmClock::TimePoint::max());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == std::string(filled, 'f') + going) << received.size() << " bytes, expected "
                                                            << filled + going.size();
}

// A reader that stops: the writer takes every line but closes its gate once it holds its
// bound, opens it again once the reader has brought it down to half, and nothing is lost.
constexpr std::size_t kBound = 8 * 1024;

TEST(LineWriterTest, ClosesItsGateAtTheBoundAndOpensItAtHalf) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::size_t filled = fillPipe(fds[1]);
  std::string expected(filled, 'f');
  std::string received;
  std::thread reader;
  {
    asio::io_context loop;
    LineWriterOptions options;
    options.bound = kBound;
    LineWriter writer(loop.get_executor(), fds[1], options);
    auto produce = [](LineWriter& w, std::string& all, std::string& out, std::thread& r,
                      int readEnd) -> asio::awaitable<void> {
      const std::shared_ptr<Gate> gate = w.gate();
      int n = 0;
      // As a source does: one line per turn while the gate is open.
      for (; gate->isOpen() && n < 100000; ++n) {
        std::string line = "line " + std::to_string(n) + " " + std::string(1000, 'x') + "\n";
        all += line;
        w.push(std::move(line));
        co_await nextTurn();
      }
      EXPECT_EQ(n, 9);  // nothing is written behind the full pipe: the bound is reached at once
      EXPECT_FALSE(gate->isOpen());
      EXPECT_GE(w.heldBytes(), kBound);
      r = std::thread([&out, readEnd] { out = drainPipe(readEnd); });
      while (!gate->isOpen()) co_await gate->waitOpen();
      EXPECT_LE(w.heldBytes(), kBound / 2);
      all += "after\n";
      w.push(std::string("after\n"));
      co_await w.waitIdle();
    };
    asio::co_spawn(loop, produce(writer, expected, received, reader, fds[0]), asio::detached);
    loop.run();
    EXPECT_EQ(writer.heldBytes(), 0u);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(received == expected) << received.size() << " bytes, expected " << expected.size();
}

// The log: lines past the bound are dropped and counted, and once the reader is back the
// count is told, once, in order after the lines that were kept.
constexpr int kLines = 200;

TEST(LineWriterTest, DropsLinesPastTheBoundAndCountsThem) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::size_t filled = fillPipe(fds[1]);
  std::string received;
  std::thread reader;
  std::vector<std::size_t> reports;
  {
    asio::io_context loop;
    LineWriterOptions options;
    options.bound = 4096;
    options.pastBound = PastBound::drop;
    LineWriter* self = nullptr;
    options.onDropped = [&](std::size_t lines) {
      reports.push_back(lines);
      self->push(std::to_string(lines) + " dropped\n");
    };
    LineWriter writer(loop.get_executor(), fds[1], options);
    self = &writer;
    auto produce = [](LineWriter& w, std::string& out, std::thread& r, int readEnd) -> asio::awaitable<void> {
      for (int n = 0; n < kLines; ++n) {
        w.push("line " + std::to_string(n) + " " + std::string(1000, 'x') + "\n");
        co_await nextTurn();
      }
      EXPECT_TRUE(w.gate()->isOpen());  // the log holds nobody back
      r = std::thread([&out, readEnd] { out = drainPipe(readEnd); });
      co_await w.waitIdle();
    };
    asio::co_spawn(loop, produce(writer, received, reader, fds[0]), asio::detached);
    loop.run();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // Nothing is written behind the full pipe: the bound is reached with the fifth line.
  const int kept = 5;
  ASSERT_EQ(reports, std::vector<std::size_t>{kLines - kept});
  std::string expected(filled, 'f');
  for (int n = 0; n < kept; ++n) expected += "line " + std::to_string(n) + " " + std::string(1000, 'x') + "\n";
  expected += std::to_string(kLines - kept) + " dropped\n";
  EXPECT_TRUE(received == expected) << received.size() << " bytes, expected " << expected.size();
}

}  // namespace
}  // namespace transport
