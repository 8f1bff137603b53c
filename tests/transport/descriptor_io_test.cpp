#include "transport/descriptor_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace transport {
namespace {

TEST(WaitUntilReadyTest, ReturnsForDataOrHangupAndFailsForAClosedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_FALSE(waitUntilReady(fds[0], POLLIN));
  EXPECT_FALSE(waitUntilReady(fds[1], POLLOUT));
  char byte;
  ASSERT_EQ(::read(fds[0], &byte, 1), 1);
  ::close(fds[1]);
  EXPECT_FALSE(waitUntilReady(fds[0], POLLIN));  // hung up: the read says so
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
  const std::error_code closed = waitUntilReady(fds[0], POLLIN);
  EXPECT_EQ(closed, std::errc::bad_file_descriptor);
  EXPECT_EQ(closed.message(), std::strerror(EBADF));
}

}  // namespace
}  // namespace transport
