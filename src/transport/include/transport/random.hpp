// The system's secure random source.
#pragma once

#include <cstddef>
#include <system_error>

namespace transport {

/// Fills `size` bytes at `bytes` from the system's secure random source (getrandom on
/// Linux, arc4random_buf elsewhere); fails only where the system cannot give any.
std::error_code fillRandom(void* bytes, std::size_t size) noexcept;

}  // namespace transport
