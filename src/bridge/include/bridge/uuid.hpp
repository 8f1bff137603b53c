// Random identifiers for requests to the app.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bridge {

/// A random (version 4) UUID in canonical lower-case form, held without allocating.
class Uuid {
 public:
  /// The 36 characters.
  std::string_view text() const { return std::string_view(chars_.data(), chars_.size()); }

 private:
  friend class UuidSource;
  std::array<char, 36> chars_{};
};

/// Draws UUIDs from the system's secure random source (transport::fillRandom), a block of
/// bytes per call, so that a request costs no system call of its own. Every UUID gets 16
/// fresh bytes of its own; none is derived from another. Ends the process with the fatal
/// line "secure random source failed: <reason>" if the source fails: there is no weaker
/// fallback.
class UuidSource {
 public:
  /// The next UUID.
  Uuid next();

 private:
  void refill();

  std::array<std::uint8_t, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

}  // namespace bridge
