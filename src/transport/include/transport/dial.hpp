// Connecting to a Unix-domain stream socket within a deadline.
#pragma once

#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/local/stream_protocol.hpp>
#include <tl/expected.hpp>

#include "transport/loop_event.hpp"

namespace transport {

/// A connected Unix-domain stream socket.
using UnixSocket = asio::local::stream_protocol::socket;

/// How the owner of a dial in flight ends it early, and why: its time ran out
/// (`asio::error::timed_out`, told by the owner's clock) or it is no longer wanted
/// (`asio::error::operation_aborted`). Touched only on the loop.
class DialStop {
 public:
  explicit DialStop(const asio::any_io_executor& executor) : told_(executor) {}

  /// Ends the dial with `why`; the first reason told stands.
  void stop(asio::error_code why);
  /// Why the dial was stopped; nullopt while it may go on.
  std::optional<asio::error_code> reason() const { return why_; }
  /// Waits until stop() is called (returns at once when it was), and returns why.
  asio::awaitable<asio::error_code> wait();

 private:
  LoopEvent told_;
  std::optional<asio::error_code> why_;
};

/// Connects to the socket at `path` unless `stop` is told first, and then fails with the
/// reason it was told. The socket comes back in non-blocking mode and close-on-exec.
asio::awaitable<tl::expected<UnixSocket, asio::error_code>> dialUnix(std::string path, DialStop& stop);

/// Raises the send and receive buffers of `socket` to 256 KiB where they are smaller and the
/// system allows it (a dial does it to the app's socket): large replies then come in fewer
/// reads, on macOS above all, whose Unix-domain sockets start with 8 KiB.
void raiseAppSocketBuffers(UnixSocket& socket);

}  // namespace transport
