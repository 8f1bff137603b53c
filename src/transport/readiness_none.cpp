// Systems with neither epoll nor kqueue: no watcher, so standard input is read by a
// thread of its own.
#include "readiness.hpp"

namespace transport::detail {

WatcherTraits watcherTraits() { return kNoWatcher; }

int makeReadWatcher(int) { return -1; }

tl::expected<bool, std::error_code> takeReadiness(int) {
  return tl::unexpected(std::make_error_code(std::errc::function_not_supported));
}

}  // namespace transport::detail
