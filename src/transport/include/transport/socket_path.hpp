// The length limit of a Unix-domain socket path.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>

namespace transport {

/// The longest socket path this system accepts, in bytes: a socket address holds the path
/// and its terminating NUL (107 on Linux, 103 on macOS).
inline constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

/// True when a path of `size` bytes fits in a socket address.
inline bool socketPathFits(std::size_t size) { return size <= kMaxSocketPathBytes; }

/// Why a path of `size` bytes cannot be dialled: "socket path is <n> bytes long; this system
/// allows at most <limit> bytes".
std::string socketPathTooLong(std::size_t size);

}  // namespace transport
