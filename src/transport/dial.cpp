#include "transport/dial.hpp"

#include <fcntl.h>

#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "transport/as_tuple.hpp"

namespace transport {

using namespace asio::experimental::awaitable_operators;
using stream = asio::local::stream_protocol;

asio::awaitable<tl::expected<UnixSocket, asio::error_code>> dialUnix(std::string path, asio::steady_timer& deadline) {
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
  auto outcome = co_await (socket.async_connect(endpoint, useTuple) || deadline.async_wait(useTuple));
  if (outcome.index() == 1) {
    const bool expired = std::chrono::steady_clock::now() >= deadline.expiry();
    co_return tl::unexpected(expired ? asio::error::timed_out : asio::error::operation_aborted);
  }
  if (auto [connectError] = std::get<0>(outcome); connectError) co_return tl::unexpected(connectError);
  // Request lines are first tried with a direct write that must never block the loop.
  socket.non_blocking(true, ec);
  if (ec) co_return tl::unexpected(ec);
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  co_return std::move(socket);
}

}  // namespace transport
