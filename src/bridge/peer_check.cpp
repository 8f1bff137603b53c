#include "peer_check.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "transport/peer.hpp"

namespace bridge {

tl::expected<void, Error> checkAppPeer(const transport::UnixSocket& socket, const std::string& socketPath) {
  auto uid = transport::peerUserId(socket);
  if (!uid) {
    // Where the system cannot name the peer at all, the bridge works as it did without the
    // check; any other failure to name it refuses the app.
    if (uid.error() == std::errc::operation_not_supported) return {};
    return tl::unexpected(Error{ErrorKind::peerRejected,
                                fmt::format("Cannot tell who runs the Velmarin app on {}: {}", socketPath,
                                            uid.error().message()),
                                uid.error()});
  }
  // Every request line carries the token: an app of another user would receive it. Root is
  // trusted anyway (it can read the token file), and system services and tests run as root.
  if (*uid == ::geteuid() || *uid == 0) return {};
  return tl::unexpected(Error{ErrorKind::peerRejected,
                              fmt::format("Velmarin app on {} runs as another user (uid {})", socketPath, *uid)});
}

}  // namespace bridge
