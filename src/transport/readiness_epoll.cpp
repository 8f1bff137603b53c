// Linux: the watcher is an epoll descriptor.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "readiness.hpp"
#include "transport/error.hpp"

namespace transport::detail {

WatcherTraits watcherTraits() { return kEpollWatcher; }

int makeReadWatcher(int fd) {
  const int watcher = ::epoll_create1(EPOLL_CLOEXEC);
  if (watcher < 0) return -1;
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: see takeReadiness
  event.data.fd = fd;
  if (::epoll_ctl(watcher, EPOLL_CTL_ADD, fd, &event) == 0) return watcher;
  ::close(watcher);
  return -1;
}

tl::expected<bool, std::error_code> takeReadiness(int watcher) {
  for (;;) {
    epoll_event event{};
    const int n = ::epoll_wait(watcher, &event, 1, 0);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return tl::unexpected(lastSystemError());
  }
}

}  // namespace transport::detail
