// Connecting to a Unix-domain stream socket within a deadline.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

namespace transport {

/// A connected Unix-domain stream socket.
using UnixSocket = asio::local::stream_protocol::socket;

/// Connects to the socket at `path`, bounded by `deadline`: fails with
/// `asio::error::timed_out` when it expires, or `asio::error::operation_aborted` when its
/// owner cancels it first. The socket comes back in non-blocking mode and close-on-exec.
asio::awaitable<tl::expected<UnixSocket, asio::error_code>> dialUnix(std::string path, asio::steady_timer& deadline);

}  // namespace transport
