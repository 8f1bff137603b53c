// The length limit of a Unix-domain socket path, checked before anything dials.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

#include "bridge/error.hpp"

namespace bridge {

/// The longest socket path this system accepts, in bytes: a socket address holds the path
/// and its terminating NUL (107 on Linux, 103 on macOS).
inline constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

/// Fails with "VELMARIN_SOCKET_PATH is <n> bytes long; this system allows at most <limit>
/// bytes for a socket path" when `socketPath` does not fit in a socket address.
tl::expected<void, Error> checkSocketPathLength(std::string_view socketPath);

}  // namespace bridge
