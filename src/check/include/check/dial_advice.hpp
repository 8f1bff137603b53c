// What to do when the dial to the app's socket fails. A full queue of connections waiting
// to be accepted reads differently by system: Linux says EAGAIN (or ENOBUFS), which only a
// running app gives; XNU's unp_connect says ECONNREFUSED, the same as for a socket nobody
// listens on, so on macOS a refusal may come from a running app.
#pragma once

#include <string>
#include <system_error>

namespace check {

/// True where a dial to a full queue is refused with ECONNREFUSED (macOS).
bool refusalMayMeanFullQueue();

/// The advice for a dial that failed with `cause` (Asio's code, or the system's), on a system
/// where a refusal may mean a full queue (`refusalMayMeanFullQueue`) or not, and with privacy
/// control or not.
std::string dialAdvice(const std::error_code& cause, bool refusalMayMeanFullQueue, bool privacyControl);

}  // namespace check
