// Dialling the app's Unix-domain stream socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include "bridge/context.hpp"
#include "bridge/errors.hpp"

namespace transport {

/// One connection to the app. Handles are shared pointers and compared by identity.
/// Closing it makes a read or write pending on it fail at once.
struct Connection {
  explicit Connection(asio::local::stream_protocol::socket s) : socket(std::move(s)) {}
  asio::local::stream_protocol::socket socket;
};

using ConnectionPtr = std::shared_ptr<Connection>;
using DialResult = tl::expected<ConnectionPtr, bridge::Error>;

/// Opens a connection to the socket at a path. Gives up with an error when `ctx` is
/// cancelled or `deadline` passes.
using DialFunc = std::function<asio::awaitable<DialResult>(
    bridge::Context& ctx, std::chrono::steady_clock::time_point deadline, std::string socketPath)>;

/// Dials the Unix-domain stream socket at `socketPath`, bounded only by `ctx` and `deadline`.
asio::awaitable<DialResult> Dial(bridge::Context& ctx, std::chrono::steady_clock::time_point deadline,
                                 std::string socketPath);

}  // namespace transport
