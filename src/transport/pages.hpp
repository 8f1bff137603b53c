// Memory mapped from the system for large byte blocks. One sibling file per system
// implements it (pages_mremap.cpp where mappings can grow in place of copying,
// pages_portable.cpp elsewhere).
#pragma once

#include <cstddef>

namespace transport::detail {

/// True where a mapping can grow by moving its pages, so that large blocks are best mapped.
bool canRemapPages() noexcept;
/// `size` fresh bytes mapped from the system. Throws std::bad_alloc.
char* mapPages(std::size_t size);
/// The mapping of `size` bytes at `data`, grown to `newSize`, maybe moved; its bytes kept.
/// Throws std::bad_alloc, leaving the mapping as it was.
char* remapPages(char* data, std::size_t size, std::size_t newSize);
/// Gives a mapping back.
void unmapPages(char* data, std::size_t size) noexcept;

}  // namespace transport::detail
