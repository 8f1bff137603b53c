// Erasing secrets from memory before it is given back.
#pragma once

#include <cstddef>
#include <string>

namespace bridge {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

/// Overwrites the characters of `s` with zeros, then clears it (its buffer stays allocated).
void wipe(std::string& s) noexcept;

}  // namespace bridge
