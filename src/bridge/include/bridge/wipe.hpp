// Wiping memory that held a secret (the token, or a request line that carries it) before
// it is freed or reused.
#pragma once

#include <cstddef>
#include <string>

namespace bridge {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop as a
/// dead store.
void wipe(void* data, std::size_t size) noexcept;

/// Overwrites every byte `text` owns, its spare capacity included, and leaves it empty
/// (its buffer stays allocated).
void wipe(std::string& text) noexcept;

}  // namespace bridge
