#include "transport/dial.hpp"

#include <fcntl.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "transport/as_tuple.hpp"

namespace transport {

using namespace asio::experimental::awaitable_operators;
using stream = asio::local::stream_protocol;

void DialStop::stop(asio::error_code why) {
  if (why_) return;
  why_ = why;
  told_.notify();
}

asio::awaitable<asio::error_code> DialStop::wait() {
  // Only stop() notifies, so one wait is enough; a wait that ends without a reason was
  // cancelled (the connect won) and its value is never looked at.
  if (!why_) co_await told_.wait();
  co_return why_.value_or(asio::error::operation_aborted);
}

namespace {

// The send and receive buffers asked for on the app's socket. Darwin gives a Unix-domain
// socket 8 KiB each, so a 1 MiB reply would take some 128 reads and as many wake-ups of the
// app's writer; Linux gives about 208 KiB. A system may cap what it grants
// (kern.ipc.maxsockbuf, net.core.wmem_max) or refuse: the buffers then stay as they are.
constexpr int kAppSocketBuffer = 256 * 1024;

// Raises one buffer of `socket` to kAppSocketBuffer where it is smaller; never lowers it.
template <class Option>
void raiseBuffer(UnixSocket& socket) {
  asio::error_code ec;
  Option current;
  socket.get_option(current, ec);
  if (ec || current.value() >= kAppSocketBuffer) return;
  socket.set_option(Option(kAppSocketBuffer), ec);  // refused: the system's size stands
}

}  // namespace

void raiseAppSocketBuffers(UnixSocket& socket) {
  raiseBuffer<asio::socket_base::send_buffer_size>(socket);
  raiseBuffer<asio::socket_base::receive_buffer_size>(socket);
}

asio::awaitable<tl::expected<UnixSocket, asio::error_code>> dialUnix(std::string path, DialStop& stop) {
  auto executor = co_await asio::this_coro::executor;
  asio::error_code ec;
  stream::endpoint endpoint;
  try {
    endpoint = stream::endpoint(path);
  } catch (const std::system_error& e) {  // a path longer than a socket address holds
    co_return tl::unexpected(e.code());
  }
  // Writes on this socket never raise SIGPIPE: Asio sends with MSG_NOSIGNAL on Linux and
  // sets SO_NOSIGPIPE on the socket on macOS, so a vanished app is an ordinary write error.
  UnixSocket socket(executor);
  if (auto stopped = stop.reason()) co_return tl::unexpected(*stopped);
  auto outcome = co_await (socket.async_connect(endpoint, useTuple) || stop.wait());
  if (outcome.index() == 1) co_return tl::unexpected(std::get<1>(outcome));
  if (auto [connectError] = std::get<0>(outcome); connectError) co_return tl::unexpected(connectError);
  // Request lines are first tried with a direct write that must never block the loop.
  socket.non_blocking(true, ec);
  if (ec) co_return tl::unexpected(ec);
  raiseAppSocketBuffers(socket);
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  co_return std::move(socket);
}

}  // namespace transport
