// The watcher's contract, which the polled standard input relies on: for a pipe, a socket
// pair and a named FIFO, the watcher says "ready" once there are bytes, "not ready" once
// they are read, "ready" again at the end of the stream (the read then returns 0), and the
// loop wakes on it. Built against the watcher of the system that runs it (epoll on Linux,
// kqueue on macOS), whatever platform files the build chose for the program.
#include "readiness.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <gtest/gtest.h>

namespace transport::detail {
namespace {

// The two ends of one kind of stream; the writer is closed to end it.
struct Ends {
  int reader = -1;
  int writer = -1;
};

Ends makePipe() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) ADD_FAILURE() << "pipe";
  return {ends[0], ends[1]};
}

Ends makeSocketPair() {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) ADD_FAILURE() << "socketpair";
  ::shutdown(ends[0], SHUT_WR);  // the reader's side writes nothing, as a host's child's stdin
  return {ends[0], ends[1]};
}

// A named FIFO opened by path at both ends; the path is gone once both are open.
Ends makeNamedFifo() {
  char folder[] = "/tmp/mcpb-watcher-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return {};
  }
  const std::string path = std::string(folder) + "/fifo";
  Ends ends;
  if (::mkfifo(path.c_str(), 0600) == 0) {
    ends.reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // no wait for a writer
    ends.writer = ::open(path.c_str(), O_WRONLY);
    if (ends.reader >= 0) ::fcntl(ends.reader, F_SETFL, 0);  // blocking, as a parent leaves it
  }
  ::unlink(path.c_str());
  ::rmdir(folder);
  if (ends.reader < 0 || ends.writer < 0) ADD_FAILURE() << "named FIFO";
  return ends;
}

struct Kind {
  const char* name;
  std::function<Ends()> make;
  /// Whether the watcher must report the end: kqueue misses a named FIFO's last writer.
  bool endSeen;
};

std::vector<Kind> kinds() {
  return {
      {"pipe", makePipe, true},
      {"socket pair", makeSocketPair, true},
      {"named FIFO", makeNamedFifo, watcherTraits().seesNamedFifoEnd},
  };
}

bool ready(int watcher) {
  auto answer = takeReadiness(watcher);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message());
  return answer.value_or(false);
}

TEST(WatcherTest, SaysReadyDrainedAndEndForEachKindOfStream) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    Ends ends = kind.make();
    ASSERT_GE(ends.reader, 0);
    const int watcher = makeReadWatcher(ends.reader);
    ASSERT_GE(watcher, 0) << "this system's watcher follows a " << kind.name;
    EXPECT_EQ(::fcntl(watcher, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    EXPECT_FALSE(ready(watcher)) << "nothing written yet";
    ASSERT_EQ(::write(ends.writer, "abc", 3), 3);
    EXPECT_TRUE(ready(watcher)) << "bytes waiting";
    char bytes[8];
    ASSERT_EQ(::read(ends.reader, bytes, sizeof bytes), 3);
    EXPECT_FALSE(ready(watcher)) << "drained";
    ASSERT_EQ(::write(ends.writer, "d", 1), 1);
    EXPECT_TRUE(ready(watcher)) << "bytes again after a drain";
    ASSERT_EQ(::read(ends.reader, bytes, sizeof bytes), 1);

    ::close(ends.writer);
    if (kind.endSeen) {
      EXPECT_TRUE(ready(watcher)) << "the end of the stream";
      EXPECT_EQ(::read(ends.reader, bytes, sizeof bytes), 0);
    }
    ::close(watcher);
    ::close(ends.reader);
  }
}

// What the polled reader waits on: Asio's wait on the watcher ends when bytes come. Only
// where this build waits on the watcher (kqueue with Asio before 1.31 cannot be waited on).
TEST(WatcherTest, WakesTheLoopWhenBytesCome) {
  if (!watcherTraits().watchesPipesAndSockets) GTEST_SKIP() << "this build reads standard input with a thread";
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    Ends ends = kind.make();
    ASSERT_GE(ends.reader, 0);
    const int watcher = makeReadWatcher(ends.reader);
    ASSERT_GE(watcher, 0);
    asio::io_context loop;
    asio::posix::stream_descriptor waiting(loop, watcher);
    bool woken = false;
    waiting.async_wait(asio::posix::descriptor_base::wait_read, [&](std::error_code ec) { woken = !ec; });
    ASSERT_EQ(::write(ends.writer, "x", 1), 1);
    loop.run_for(std::chrono::seconds(10));  // ends as soon as the wait does
    EXPECT_TRUE(woken);
    EXPECT_TRUE(ready(watcher));
    ::close(ends.writer);
    ::close(ends.reader);
  }
}

}  // namespace
}  // namespace transport::detail
