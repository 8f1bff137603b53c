// Watching a descriptor through a private one, for Asio to wait on: Asio makes every
// descriptor it waits on non-blocking, and a standard stream's flags belong to a
// description that the parent shares. One sibling file per system implements it
// (readiness_epoll.cpp, readiness_kqueue.cpp, readiness_none.cpp).
#pragma once

#include <system_error>

#include <tl/expected.hpp>

#include "transport/stdin_choice.hpp"

namespace transport::detail {

/// What this system's watcher can follow, which decides how standard input is read.
WatcherTraits watcherTraits();

/// A new close-on-exec descriptor that polls readable whenever `fd` is readable; -1 where
/// none can be made (the caller then reads `fd` another way).
int makeReadWatcher(int fd);

/// Whether the watched descriptor can be read without blocking now (hung up and in error
/// count: the read then says so). Asking also takes the event out of the watcher, so that
/// the next readiness wakes Asio again, which waits on the watcher edge-triggered.
tl::expected<bool, std::error_code> takeReadiness(int watcher);

}  // namespace transport::detail
