// Linux: getrandom, which blocks only until the kernel's pool is first seeded, never after.
#include <sys/random.h>

#include <cerrno>

#include "transport/error.hpp"
#include "transport/random.hpp"

namespace transport {

std::error_code fillRandom(void* bytes, std::size_t size) noexcept {
  auto* out = static_cast<unsigned char*>(bytes);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastSystemError();
    if (n == 0) return std::make_error_code(std::errc::io_error);
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace transport
