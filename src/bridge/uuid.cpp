#include "bridge/uuid.hpp"

#include <cstring>
#include <string>

#include "bridge/fatal.hpp"
#include "transport/random.hpp"

namespace bridge {

void UuidSource::refill() {
  if (auto failed = transport::fillRandom(pool_.data(), pool_.size())) {
    // Identifiers must not be guessable; there is no weaker fallback.
    exitFatal("secure random source failed: " + failed.message());
  }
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
