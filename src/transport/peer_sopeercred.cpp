// Linux: the peer's credentials as the kernel recorded them at connect(), through SO_PEERCRED.
#include <sys/socket.h>

#include "transport/error.hpp"
#include "transport/peer.hpp"

namespace transport {

tl::expected<uid_t, std::error_code> peerUserId(const UnixSocket& socket) {
  // Asio 1.22's native_handle() is not const, although it only reads the descriptor.
  const int fd = const_cast<UnixSocket&>(socket).native_handle();
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return tl::unexpected(lastSystemError());
  return credentials.uid;
}

}  // namespace transport
