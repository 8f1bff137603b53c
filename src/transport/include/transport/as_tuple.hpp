// The completion token for awaited operations whose error is a value, on every Asio we build
// with: `as_tuple` left `experimental` in Asio 1.24, and the old name went away in 1.34.
#pragma once

#include <asio/use_awaitable.hpp>

#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
namespace transport {
using asio::as_tuple;
}
#else
#include <asio/experimental/as_tuple.hpp>
namespace transport {
using asio::experimental::as_tuple;
}
#endif

namespace transport {

/// Awaits an operation and returns its error code (and result) as a tuple instead of throwing.
inline constexpr auto useTuple = as_tuple(asio::use_awaitable);

}  // namespace transport
