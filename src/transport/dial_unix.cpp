#include "transport/dial_unix.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace transport {

using namespace asio::experimental::awaitable_operators;
using asio::experimental::as_tuple;
using stream = asio::local::stream_protocol;

asio::awaitable<DialResult> Dial(bridge::Context& ctx, std::chrono::steady_clock::time_point deadline,
                                 std::string socketPath) {
  auto executor = co_await asio::this_coro::executor;
  if (ctx.cancelled()) co_return tl::unexpected(bridge::Context::err());

  stream::endpoint endpoint;
  try {
    endpoint = stream::endpoint(socketPath);
  } catch (const std::system_error& e) {  // a path longer than a socket address holds
    co_return tl::unexpected(bridge::Error(fmt::format("dial unix {}: {}", socketPath, e.code().message()), e.code()));
  }
  // Writes on this socket never raise SIGPIPE: Asio sends with MSG_NOSIGNAL on Linux and
  // sets SO_NOSIGPIPE on the socket on macOS, so a vanished app is an ordinary write error.
  stream::socket socket(executor);
  asio::steady_timer giveUp(executor, deadline);
  auto onCancel = ctx.onCancel([&giveUp] { giveUp.cancel(); });

  auto outcome = co_await (socket.async_connect(endpoint, as_tuple(asio::use_awaitable)) ||
                           giveUp.async_wait(as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    if (ctx.cancelled()) co_return tl::unexpected(bridge::Context::err());
    co_return tl::unexpected(bridge::Error(fmt::format("dial unix {}: i/o timeout", socketPath)));
  }
  auto [ec] = std::get<0>(outcome);
  if (ec) {
    co_return tl::unexpected(bridge::Error(fmt::format("dial unix {}: {}", socketPath, ec.message()), ec));
  }
  // Request lines are first tried with a direct write that must never block the loop.
  socket.non_blocking(true);
  co_return std::make_shared<Connection>(std::move(socket));
}

}  // namespace transport
