// macOS and the BSDs: the watcher is a kqueue descriptor.
#include <sys/types.h>
#include <sys/event.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <asio/version.hpp>

#include "readiness.hpp"
#include "transport/error.hpp"

namespace transport::detail {

// The loop waits on kqueue for standard input only in a build made with MCPB_KQUEUE_STDIN
// (see kqueueWatcher), and even then, with Asio before 1.31, every wait on the kqueue
// descriptor would fail, so the thread reads standard input instead: that keeps the bridge
// working with the Asio of MacPorts, an older Homebrew or a pinned package set.
#ifndef MCPB_KQUEUE_STDIN
#define MCPB_KQUEUE_STDIN 0
#endif
WatcherTraits watcherTraits() { return kqueueWatcher(ASIO_VERSION, MCPB_KQUEUE_STDIN != 0); }

int makeReadWatcher(int fd) {
  const int watcher = ::kqueue();
  if (watcher < 0) return -1;
  ::fcntl(watcher, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD, 0, 0, nullptr);
  if (::kevent(watcher, &change, 1, nullptr, 0, nullptr) == 0) return watcher;
  ::close(watcher);
  return -1;
}

tl::expected<bool, std::error_code> takeReadiness(int watcher) {
  for (;;) {
    struct kevent event;
    const timespec zero{0, 0};
    const int n = ::kevent(watcher, nullptr, 0, &event, 1, &zero);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return tl::unexpected(lastSystemError());
  }
}

}  // namespace transport::detail
