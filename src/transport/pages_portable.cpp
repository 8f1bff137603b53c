// Systems without mremap: a mapping cannot grow without a copy, so byte blocks stay with
// malloc and realloc, and these are never called.
#include <sys/mman.h>

#include <cstring>
#include <new>

#include "pages.hpp"

namespace transport::detail {

bool canRemapPages() noexcept { return false; }

char* mapPages(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(data);
}

char* remapPages(char* data, std::size_t size, std::size_t newSize) {
  char* grown = mapPages(newSize);
  std::memcpy(grown, data, size);
  unmapPages(data, size);
  return grown;
}

void unmapPages(char* data, std::size_t size) noexcept { ::munmap(data, size); }

}  // namespace transport::detail
