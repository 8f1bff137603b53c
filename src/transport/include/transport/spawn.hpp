// Completion of tasks that nobody awaits.
#pragma once

#include <exception>

namespace transport {

/// Completion of a spawned task: an exception there is a bug, so it is rethrown to reach
/// the event loop and end the process rather than vanish.
inline void rethrowUnexpected(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace transport
