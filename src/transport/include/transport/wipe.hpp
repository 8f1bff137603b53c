// Wiping memory that held a secret (the token, or a request line that carries it) before
// it is freed or reused.
#pragma once

#include <cstddef>
#include <string>

namespace transport {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop as a
/// dead store.
void wipe(void* data, std::size_t size) noexcept;

/// Overwrites every byte `text` owns, its spare capacity included, and leaves it empty
/// (its buffer stays allocated).
void wipe(std::string& text) noexcept;

/// Overwrites about `bytes` of the stack below the caller's frame. Calls that handled a
/// secret leave pieces of it there (locals, registers spilled by callees); call this from a
/// shallow frame once they have returned.
void wipeStackBelow(std::size_t bytes) noexcept;

/// How much stack the bridge wipes after handling the token: far more than its deepest
/// call chain uses.
inline constexpr std::size_t kStackToWipe = 64 * 1024;

}  // namespace transport
