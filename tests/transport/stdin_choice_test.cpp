#include "transport/stdin_choice.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace transport {
namespace {

// Every system's choice, whatever system runs the test: macOS reads with the thread unless
// the build asks for kqueue; kqueue misses a named FIFO's end, and with Asio before 1.31
// cannot be waited on at all.
TEST(StdinChoiceTest, EachSystemReadsEachTypeOfInputTheWayItCan) {
  constexpr long kAsio122 = 102201;
  constexpr long kAsio131 = 103100;
  constexpr long kAsio136 = 103600;
  struct Row {
    const char* system;
    WatcherTraits watcher;
    StdinKind pipeOrSocket;
    StdinKind namedFifo;
  };
  const Row rows[] = {
      {"Linux (epoll)", kEpollWatcher, StdinKind::polled, StdinKind::polled},
      // Every macOS build by default (Homebrew's Asio, the tarball's, the cross build's).
      {"macOS, Asio 1.36, default", kqueueWatcher(kAsio136, false), StdinKind::threaded, StdinKind::threaded},
      {"macOS, Asio 1.22, default", kqueueWatcher(kAsio122, false), StdinKind::threaded, StdinKind::threaded},
      {"macOS, Asio 1.31, MCPB_KQUEUE_STDIN", kqueueWatcher(kAsio131, true), StdinKind::polled, StdinKind::threaded},
      {"macOS, Asio 1.22, MCPB_KQUEUE_STDIN", kqueueWatcher(kAsio122, true), StdinKind::threaded, StdinKind::threaded},
      {"no watcher (portable)", kNoWatcher, StdinKind::threaded, StdinKind::threaded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.system);
    EXPECT_EQ(chooseStdinKind(StdinType::anonymousPipe, row.watcher), row.pipeOrSocket);
    EXPECT_EQ(chooseStdinKind(StdinType::socket, row.watcher), row.pipeOrSocket);
    EXPECT_EQ(chooseStdinKind(StdinType::namedFifo, row.watcher), row.namedFifo);
    // A regular file, a terminal or a device goes to the thread everywhere.
    EXPECT_EQ(chooseStdinKind(StdinType::other, row.watcher), StdinKind::threaded);
    EXPECT_EQ(chooseStdinKind(StdinType::absent, row.watcher), StdinKind::empty);
  }
}

// What a descriptor is, told apart as the choice needs it: above all a named FIFO from an
// anonymous pipe, which fstat calls the same file type.
TEST(StdinChoiceTest, TellsEachTypeOfInputApart) {
  char folder[] = "/tmp/mcpb-stdin-type-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string fifoPath = std::string(folder) + "/fifo";
  ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
  const int namedFifo = ::open(fifoPath.c_str(), O_RDWR);  // read-write: no wait for a writer
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  int socketEnds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
  const std::string filePath = std::string(folder) + "/file";
  const int file = ::open(filePath.c_str(), O_RDWR | O_CREAT, 0600);
  const int devNull = ::open("/dev/null", O_RDONLY);

  EXPECT_EQ(stdinType(namedFifo), StdinType::namedFifo);
  EXPECT_EQ(stdinType(pipeEnds[0]), StdinType::anonymousPipe);
  EXPECT_EQ(stdinType(pipeEnds[1]), StdinType::anonymousPipe);
  EXPECT_EQ(stdinType(socketEnds[0]), StdinType::socket);
  EXPECT_EQ(stdinType(file), StdinType::other);
  EXPECT_EQ(stdinType(devNull), StdinType::other);
  EXPECT_EQ(stdinType(-1), StdinType::absent);

  // XNU gives an anonymous pipe no device; a named FIFO is on its file system's.
  struct stat darwinPipe {};
  darwinPipe.st_mode = S_IFIFO | 0600;
  darwinPipe.st_dev = 0;
  struct stat darwinFifo = darwinPipe;
  darwinFifo.st_dev = 0x1000010;
  EXPECT_EQ(stdinType(darwinPipe, 0), StdinType::anonymousPipe);
  EXPECT_EQ(stdinType(darwinFifo, 0), StdinType::namedFifo);

  for (int fd : {namedFifo, pipeEnds[0], pipeEnds[1], socketEnds[0], socketEnds[1], file, devNull}) ::close(fd);
  ::unlink(fifoPath.c_str());
  ::unlink(filePath.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace transport
