#include "transport/peer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace transport {

namespace {

asio::error_code lastSystemError() { return {errno, asio::error::get_system_category()}; }

}  // namespace

tl::expected<uid_t, asio::error_code> peerUserId(const UnixSocket& socket) {
  // Asio 1.22's native_handle() is not const, although it only reads the descriptor.
  const int fd = const_cast<UnixSocket&>(socket).native_handle();
#if defined(SO_PEERCRED) && defined(__linux__)
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return tl::unexpected(lastSystemError());
  return credentials.uid;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__) || \
    defined(__DragonFly__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return tl::unexpected(lastSystemError());
  return uid;
#else
  (void)fd;
  return tl::unexpected(asio::error_code(asio::error::operation_not_supported));
#endif
}

}  // namespace transport
