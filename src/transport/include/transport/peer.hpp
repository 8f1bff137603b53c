// Who is at the other end of a Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <asio/error_code.hpp>
#include <tl/expected.hpp>

#include "transport/dial.hpp"

namespace transport {

/// The effective user id of the peer of a connected socket, as the kernel recorded it when
/// the connection was made; `asio::error::operation_not_supported` where the system cannot tell.
tl::expected<uid_t, asio::error_code> peerUserId(const UnixSocket& socket);

}  // namespace transport
