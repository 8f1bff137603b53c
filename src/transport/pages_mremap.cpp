// Linux: mremap moves the pages of a growing mapping; nothing is copied, nothing touched.
#include <sys/mman.h>

#include <new>

#include "pages.hpp"
#include "transport/large_pages.hpp"

namespace transport::detail {

bool canRemapPages() noexcept { return true; }

char* mapPages(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  preferLargePages(data, size);
  return static_cast<char*>(data);
}

char* remapPages(char* data, std::size_t size, std::size_t newSize) {
  void* moved = ::mremap(data, size, newSize, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) throw std::bad_alloc();
  preferLargePages(moved, newSize);
  return static_cast<char*>(moved);
}

void unmapPages(char* data, std::size_t size) noexcept { ::munmap(data, size); }

}  // namespace transport::detail
