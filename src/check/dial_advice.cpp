#include "check/dial_advice.hpp"

#include <asio/error.hpp>

#include "check/privacy_control.hpp"

namespace check {

namespace {

// The advice of the README's table of errors, so that the check and the fatal lines say the same.
constexpr const char* kStartApp = "start the Velmarin app, or check VELMARIN_SOCKET_PATH";
constexpr const char* kAppNotAccepting = "the app is running but not accepting connections: restart it";
constexpr const char* kStartOrRestartApp =
    "start the Velmarin app, or check VELMARIN_SOCKET_PATH; if the app is running, its queue of connections "
    "is full (macOS refuses a dial for either): restart it";

// The queue is full, and the app listening: only a listening socket has a queue. (A dial's
// error is Asio's own, which compares with Asio's codes, not with std::errc.)
bool queueFull(const std::error_code& cause) {
  return cause == asio::error::try_again || cause == asio::error::would_block || cause == asio::error::no_buffer_space;
}

}  // namespace

bool refusalMayMeanFullQueue() { return MCPB_REFUSAL_MAY_MEAN_FULL_QUEUE != 0; }

std::string dialAdvice(const std::error_code& cause, bool refusalMayMeanFullQueue, bool privacyControl) {
  if (queueFull(cause)) return kAppNotAccepting;
  const bool refused = cause == asio::error::connection_refused || cause == std::errc::connection_refused;
  if (refusalMayMeanFullQueue && refused) return kStartOrRestartApp;
  if (auto advice = privacyControlAdvice(cause, privacyControl)) return *advice;
  return kStartApp;
}

}  // namespace check
