// Who is at the other end of a Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <system_error>

#include <tl/expected.hpp>

#include "transport/dial.hpp"

namespace transport {

/// The effective user id of the peer of a connected socket, as the kernel recorded it when
/// the connection was made. A failure is the system's error (see lastSystemError), which
/// compares equal to std::errc::operation_not_supported where the system cannot tell.
tl::expected<uid_t, std::error_code> peerUserId(const UnixSocket& socket);

}  // namespace transport
