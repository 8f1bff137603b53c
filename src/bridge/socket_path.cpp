#include "bridge/socket_path.hpp"

#include <fmt/format.h>

namespace bridge {

tl::expected<void, Error> checkSocketPathLength(std::string_view socketPath) {
  // Without this check such a path fails only at the dial, with an error that names no limit.
  if (socketPath.size() <= kMaxSocketPathBytes) return {};
  return tl::unexpected(Error{fmt::format(
      "VELMARIN_SOCKET_PATH is {} bytes long; this system allows at most {} bytes for a socket path",
      socketPath.size(), kMaxSocketPathBytes)});
}

}  // namespace bridge
