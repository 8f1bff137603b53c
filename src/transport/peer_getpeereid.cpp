// macOS, the BSDs and other systems: getpeereid, which reads the credentials the kernel
// recorded at connect() (LOCAL_PEERCRED on macOS).
#include <unistd.h>

#include "transport/error.hpp"
#include "transport/peer.hpp"

namespace transport {

tl::expected<uid_t, std::error_code> peerUserId(const UnixSocket& socket) {
  // Asio 1.22's native_handle() is not const, although it only reads the descriptor.
  const int fd = const_cast<UnixSocket&>(socket).native_handle();
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return tl::unexpected(lastSystemError());
  return uid;
}

}  // namespace transport
