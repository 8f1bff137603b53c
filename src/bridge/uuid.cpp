#include "bridge/uuid.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/random.h>
#else
#include <stdlib.h>  // arc4random_buf
#endif

namespace bridge {

namespace {

void fillRandom(std::uint8_t* bytes, std::size_t size) {
#if defined(__linux__)
  std::size_t filled = 0;
  while (filled < size) {
    // Blocks only until the kernel's pool is first seeded, never after.
    ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Identifiers must not be guessable; there is no weaker fallback.
      std::fprintf(stderr, "[mcp-bridge] FATAL: secure random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
#else
  arc4random_buf(bytes, size);  // cannot fail
#endif
}

}  // namespace

void UuidSource::refill() {
  fillRandom(pool_.data(), pool_.size());
  used_ = 0;
}

Uuid UuidSource::next() {
  constexpr std::size_t kBytes = 16;
  if (pool_.size() - used_ < kBytes) refill();
  std::uint8_t b[kBytes];
  std::memcpy(b, pool_.data() + used_, kBytes);
  std::memset(pool_.data() + used_, 0, kBytes);  // a byte is handed out once
  used_ += kBytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  Uuid uuid;
  char* out = uuid.chars_.data();
  for (std::size_t i = 0; i < kBytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
    *out++ = kHex[b[i] >> 4];
    *out++ = kHex[b[i] & 0x0F];
  }
  return uuid;
}

}  // namespace bridge
