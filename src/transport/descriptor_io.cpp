#include "transport/descriptor_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

#include "transport/error.hpp"

namespace transport {

namespace {

std::error_code waitWithSelect(int fd, short events) {
  if (fd >= FD_SETSIZE) return std::make_error_code(std::errc::invalid_argument);
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    const int n = ::select(fd + 1, (events & POLLIN) ? &set : nullptr, (events & POLLOUT) ? &set : nullptr, nullptr,
                           nullptr);
    if (n >= 0) return {};
    if (errno != EINTR) return lastSystemError();
  }
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF; }

}  // namespace

std::error_code waitUntilReady(int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastSystemError();
    }
    // POLLIN, POLLOUT, POLLHUP or POLLERR: the next read or write tells what happened.
    if ((p.revents & POLLNVAL) == 0) return {};
    if (!isOpen(fd)) return std::make_error_code(std::errc::bad_file_descriptor);
    // Open, yet poll cannot watch it (a terminal on macOS); select can.
    return waitWithSelect(fd, events);
  }
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else (a parent shell, a shared terminal) made the stream non-blocking.
      if (auto ec = waitUntilReady(fd, POLLOUT)) return ec;
      continue;
    }
    return n < 0 ? lastSystemError() : std::make_error_code(std::errc::io_error);
  }
  return {};
}

tl::expected<std::size_t, std::error_code> readSome(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(lastSystemError());
    // Someone else made the stream non-blocking: wait for it rather than spin.
    if (auto ec = waitUntilReady(fd, POLLIN)) return tl::unexpected(ec);
  }
}

std::error_code openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (isOpen(fd)) continue;
    // The lowest free number: this one, as the ones below it are open by now.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) return lastSystemError();
    if (opened != fd) {
      const bool moved = ::dup2(opened, fd) == fd;
      ::close(opened);
      if (!moved) return lastSystemError();
    }
  }
  return {};
}

}  // namespace transport
