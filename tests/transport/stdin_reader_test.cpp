#include "transport/stdin_reader.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "transport/descriptor_io.hpp"
#include "transport/stdin_choice.hpp"

namespace transport {
namespace {

// Reads everything `reader` gives until the end of input, as the server does.
asio::awaitable<void> readAll(StdinReader& reader, std::vector<std::string>& lines, std::error_code& failure) {
  LineFramer framer(kInputLines);
  for (;;) {
    while (auto line = framer.next()) lines.emplace_back(line->value_or("<error>"));
    if (framer.finished()) co_return;
    if (auto ec = co_await reader.fill(framer)) {
      failure = ec;
      co_return;
    }
  }
}

struct Source {
  std::string name;
  int read;   // what the bridge reads
  int write;  // where the test writes; -1 when the content is there already
  bool threaded;  // read by a thread in this build
  std::string end;  // written after the content to end the stream, before it is closed
};

// Pipes and sockets are read on the loop where this build has a watcher for them.
const bool kPipesPolled = buildWatcher().watchesPipesAndSockets;

Source pipeSource() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  return Source{"pipe", fds[0], fds[1], !kPipesPolled, ""};
}

Source socketSource() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return Source{"socket pair", fds[0], fds[1], !kPipesPolled, ""};
}

// A named FIFO, opened as a shell's `< fifo` would: its end comes when the last writer
// closes, which the thread sees where the watcher would not.
Source namedFifoSource() {
  char folder[] = "/tmp/mcpb-fifo-XXXXXX";
  EXPECT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/fifo";
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int read = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // no wait for a writer
  const int write = ::open(path.c_str(), O_WRONLY);
  EXPECT_EQ(::fcntl(read, F_SETFL, O_RDONLY), 0);  // blocking, as a shell opens it
  ::unlink(path.c_str());
  ::rmdir(folder);
  const bool threaded = chooseStdinKind(StdinType::namedFifo, buildWatcher()) == StdinKind::threaded;
  return Source{"named FIFO", read, write, threaded, ""};
}

Source fileSource(const std::string& content) {
  char path[] = "/tmp/mcpb-stdin-XXXXXX";
  const int fd = ::mkstemp(path);
  ::unlink(path);
  EXPECT_FALSE(writeAll(fd, content));
  ::lseek(fd, 0, SEEK_SET);
  return Source{"regular file", fd, -1, true, ""};
}

// A terminal without echo, which gives a line per read; its end-of-file character ends it.
Source terminalSource() {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(controller, 0);
  EXPECT_EQ(::grantpt(controller), 0);
  EXPECT_EQ(::unlockpt(controller), 0);
  const int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
  termios modes{};
  EXPECT_EQ(::tcgetattr(terminal, &modes), 0);
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  EXPECT_EQ(::tcsetattr(terminal, TCSANOW, &modes), 0);
  return Source{"terminal", terminal, controller, true, std::string(1, static_cast<char>(modes.c_cc[VEOF]))};
}

// Many lines, written by another thread in pieces that cut lines anywhere, arrive whole and
// in order, whatever kind of stream carries them; the flags of a watched stream are left
// as the parent set them.
TEST(StdinReaderTest, ReadsEveryLineOfEachKindOfStream) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + "\n";
  for (Source source : {pipeSource(), socketSource(), namedFifoSource(), fileSource(content), terminalSource()}) {
    const int flagsBefore = ::fcntl(source.read, F_GETFL);
    asio::io_context loop;
    auto reader = StdinReader::open(loop.get_executor(), source.read);
    EXPECT_EQ(reader->threaded(), source.threaded) << source.name;
    std::vector<std::string> lines;
    std::error_code failure;
    asio::co_spawn(loop, readAll(*reader, lines, failure), asio::detached);
    std::thread writer;
    if (source.write >= 0) {
      writer = std::thread([&content, fd = source.write, end = source.end] {
        for (std::size_t at = 0; at < content.size(); at += 1000) {
          EXPECT_FALSE(writeAll(fd, std::string_view(content).substr(at, 1000)));
        }
        EXPECT_FALSE(writeAll(fd, end));
        if (end.empty()) ::close(fd);
      });
    }
    loop.run();
    if (writer.joinable()) writer.join();
    EXPECT_FALSE(failure) << source.name << ": " << failure.message();
    ASSERT_EQ(lines.size(), 20000u) << source.name;
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 19999");
    EXPECT_EQ(::fcntl(source.read, F_GETFL), flagsBefore) << source.name;
    reader.reset();
    ::close(source.read);
    if (!source.end.empty()) ::close(source.write);
  }
}

TEST(StdinReaderTest, DevNullAndAnAbsentStreamEndAtOnce) {
  const int devNull = ::open("/dev/null", O_RDONLY);
  for (int fd : {devNull, -1}) {
    asio::io_context loop;
    auto reader = StdinReader::open(loop.get_executor(), fd);
    std::vector<std::string> lines;
    std::error_code failure;
    asio::co_spawn(loop, readAll(*reader, lines, failure), asio::detached);
    loop.run();
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(failure);
  }
  ::close(devNull);
}

TEST(StdinReaderTest, AReadErrorIsReported) {
  // A descriptor open for writing only cannot be read.
  const int writeOnly = ::open("/dev/null", O_WRONLY);
  asio::io_context loop;
  auto reader = StdinReader::open(loop.get_executor(), writeOnly);
  std::vector<std::string> lines;
  std::error_code failure;
  asio::co_spawn(loop, readAll(*reader, lines, failure), asio::detached);
  loop.run();
  EXPECT_EQ(failure, std::errc::bad_file_descriptor);
  EXPECT_EQ(failure.message(), std::strerror(EBADF));
  ::close(writeOnly);
}

// interrupt() ends a waiting fill(); then the reader and its loop go while the input has
// not ended. When it ends, a thread that reads it must not wake the loop that is gone.
TEST(StdinReaderTest, InterruptEndsAWaitingFill) {
  for (Source source : {pipeSource(), terminalSource()}) {
    SCOPED_TRACE(source.name);
    {
      asio::io_context loop;
      auto reader = StdinReader::open(loop.get_executor(), source.read);
      EXPECT_EQ(reader->threaded(), source.threaded);
      bool returned = false;
      auto fillOnce = [](StdinReader& r, bool& done) -> asio::awaitable<void> {
        LineFramer framer(kInputLines);
        co_await r.fill(framer);
        done = true;
      };
      asio::co_spawn(loop, fillOnce(*reader, returned), asio::detached);
      loop.poll();
      EXPECT_FALSE(returned);
      reader->interrupt();
      loop.run();
      EXPECT_TRUE(returned);
    }
    ::close(source.write);
    // A thread may still be reading it, and ends by itself now; the descriptor stays open.
    if (!source.threaded) ::close(source.read);
  }
}

}  // namespace
}  // namespace transport
