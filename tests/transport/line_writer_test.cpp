#include "bridge/stdio.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace bridge {
namespace {

// ---- LineSplitter ----

// Every line the splitter yields from `input` fed in pieces of `pieceSize` bytes, then
// "<error>" if it stopped on one.
std::vector<std::string> splitAll(std::string_view input, std::size_t pieceSize) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto drain = [&] {
    while (auto line = splitter.next()) {
      if (!*line) {
        lines.emplace_back("<error>");
        return;
      }
      lines.emplace_back(**line);
    }
  };
  while (!input.empty()) {
    std::size_t n = std::min(pieceSize, input.size());
    if (pieceSize % 2 == 0) {
      splitter.append(input.substr(0, n));
    } else {  // straight into its buffer, as a read does
      const std::span<char> room = splitter.room();
      n = std::min(n, room.size());
      std::memcpy(room.data(), input.data(), n);
      splitter.commit(n);
    }
    input.remove_prefix(n);
    drain();
  }
  splitter.finish();
  drain();
  EXPECT_TRUE(splitter.finished());
  return lines;
}

TEST(LineSplitterTest, SplitsAtLineFeedsAndDropsOneCarriageReturnWhereverTheInputIsCut) {
  const std::string input = "a\nb\r\n\n \r\r\nlast\r";
  const std::vector<std::string> expected{"a", "b", "", " \r", "last"};
  for (std::size_t piece = 1; piece <= input.size(); ++piece) EXPECT_EQ(splitAll(input, piece), expected) << piece;
  EXPECT_TRUE(splitAll("", 1).empty());
}

TEST(LineSplitterTest, LineLimitCountsTheLineFeed) {
  const std::string longest(kStdinMaxLine - 1, 'x');
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\n" + longest + "\nb\n", {"a", longest, "b"}},
      {longest, {longest}},                           // a last line without line feed
      {"a\n" + longest + "x\nb\n", {"a", "<error>"}},  // nothing after the long line
      {longest + "x", {"<error>"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{65536}, std::size_t{65537}, std::size_t{4} << 20}) {
      EXPECT_TRUE(splitAll(c.input, piece) == c.lines) << c.input.size() << " in pieces of " << piece;
    }
  }
}

// ---- Waiting on a descriptor ----

TEST(WaitUntilReadyTest, ReturnsForDataOrHangupAndFailsForAClosedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_TRUE(waitUntilReady(fds[0], POLLIN));
  EXPECT_TRUE(waitUntilReady(fds[1], POLLOUT));
  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[1]);
  EXPECT_TRUE(waitUntilReady(fds[0], POLLIN));  // hung up: the read says so
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  auto closed = waitUntilReady(fds[0], POLLIN);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, std::strerror(EBADF));
}

// ---- StdinReader ----

// Reads everything `reader` gives until the end of input, as the server does.
asio::awaitable<void> readAll(StdinReader& reader, std::vector<std::string>& lines, std::string& failure) {
  LineSplitter splitter;
  for (;;) {
    while (auto line = splitter.next()) lines.emplace_back(line->value_or("<error>"));
    if (splitter.finished()) co_return;
    auto filled = co_await reader.fill(splitter);
    if (!filled) {
      failure = filled.error().message;
      co_return;
    }
  }
}

struct Source {
  std::string name;
  int read;   // what the bridge reads
  int write;  // where the test writes; -1 when the content is there already
  bool threaded;
};

Source pipeSource() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return Source{"pipe", fds[0], fds[1], false};
}

Source socketSource() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return Source{"socket pair", fds[0], fds[1], false};
}

Source fileSource(const std::string& content) {
  char path[] = "/tmp/mcpb-stdin-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  EXPECT_FALSE(writeAll(fd, content));
  ::lseek(fd, 0, SEEK_SET);
  return Source{"regular file", fd, -1, true};
}

// Many lines, written by another thread in pieces that cut lines anywhere, arrive whole and
// in order, whatever kind of stream carries them; the flags of a watched stream are left
// as the parent set them.
TEST(StdinReaderTest, ReadsEveryLineOfEachKindOfStream) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  for (Source source : {pipeSource(), socketSource(), fileSource(content)}) {
    const int flagsBefore = ::fcntl(source.read, F_GETFL);
    asio::io_context loop;
    auto reader = StdinReader::open(loop.get_executor(), source.read);
    EXPECT_EQ(reader->threaded(), source.threaded) << source.name;
    std::vector<std::string> lines;
    std::string failure;
    asio::co_spawn(loop, readAll(*reader, lines, failure), asio::detached);
    std::thread writer;
    if (source.write >= 0) {
      writer = std::thread([&content, fd = source.write] {
        for (std::size_t at = 0; at < content.size(); at += 1000) {
          EXPECT_FALSE(writeAll(fd, std::string_view(content).substr(at, 1000)));
        }
        ::close(fd);
      });
    }
    loop.run();
    if (writer.joinable()) writer.join();
    EXPECT_EQ(failure, "") << source.name;
    ASSERT_EQ(lines.size(), 20000u) << source.name;
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 19999");
    EXPECT_EQ(::fcntl(source.read, F_GETFL), flagsBefore) << source.name;
    reader.reset();
    ::close(source.read);
  }
}

TEST(StdinReaderTest, DevNullAndAnAbsentStreamEndAtOnce) {
  const int devNull = ::open("/dev/null", O_RDONLY);
  for (int fd : {devNull, -1}) {
    asio::io_context loop;
    auto reader = StdinReader::open(loop.get_executor(), fd);
    std::vector<std::string> lines;
    std::string failure;
    asio::co_spawn(loop, readAll(*reader, lines, failure), asio::detached);
    loop.run();
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(failure, "");
  }
  ::close(devNull);
}

TEST(StdinReaderTest, AReadErrorIsReported) {
  // A descriptor open for writing only cannot be read.
  const int writeOnly = ::open("/dev/null", O_WRONLY);
  asio::io_context loop;
  auto reader = StdinReader::open(loop.get_executor(), writeOnly);
  std::vector<std::string> lines;
  std::string failure;
  asio::co_spawn(loop, readAll(*reader, lines, failure), asio::detached);
  loop.run();
  EXPECT_EQ(failure, std::string("read standard input: ") + std::strerror(EBADF));
  ::close(writeOnly);
}

TEST(StdinReaderTest, InterruptEndsAWaitingFill) {
  Source source = pipeSource();
  asio::io_context loop;
  auto reader = StdinReader::open(loop.get_executor(), source.read);
  bool returned = false;
  auto fillOnce = [](StdinReader& r, bool& done) -> asio::awaitable<void> {
    LineSplitter splitter;
    co_await r.fill(splitter);
    done = true;
  };
  asio::co_spawn(loop, fillOnce(*reader, returned), asio::detached);
  loop.poll();
  EXPECT_FALSE(returned);
  reader->interrupt();
  loop.run();
  EXPECT_TRUE(returned);
  ::close(source.read);
  ::close(source.write);
}

// ---- LineWriter ----

// Everything written to the pipe until its writing end is closed.
std::string drainPipe(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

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
    auto pushLines = [](asio::io_context& l, LineWriter& w, std::string& all) -> asio::awaitable<void> {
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
        co_await asio::post(l, asio::use_awaitable);  // the end of a turn
      }
      co_await w.waitIdle();
    };
    asio::co_spawn(loop, pushLines(loop, writer, expected), asio::detached);
    loop.run();
    EXPECT_TRUE(writer.idle());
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
    writer.flush(std::chrono::steady_clock::time_point::max());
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
  LineWriter writer(loop.get_executor(), readOnly, [&](std::error_code e, std::size_t lines) {
    error = e;
    lost += lines;
  });
  auto pushAndWait = [](LineWriter& w) -> asio::awaitable<void> {
    w.push(std::string("a\n"));
    w.push(std::string("b\n"));
    co_await w.waitIdle();
  };
  asio::co_spawn(loop, pushAndWait(writer), asio::detached);
  loop.run();
  EXPECT_EQ(error, std::error_code(EBADF, std::generic_category()));
  EXPECT_EQ(lost, 2u);
  ::close(readOnly);
}

TEST(LineWriterTest, FlushGivesUpWhenNobodyReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context loop;
  LineWriter writer(loop.get_executor(), fds[1]);
  writer.push(std::string(1 << 20, 'x') + "\n");  // more than a pipe holds
  writer.flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_FALSE(writer.idle());
  // Unblock the writer thread by reading what it writes, before the pipe goes away: closing
  // the write end under a write that is still running would race with it.
  const std::size_t expected = (std::size_t{1} << 20) + 1;
  std::size_t received = 0;
  std::array<char, 65536> chunk{};
  while (received < expected) {
    const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, expected);
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace
}  // namespace bridge
