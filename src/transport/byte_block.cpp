#include "bridge/byte_block.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "bridge/large_pages.hpp"

namespace bridge {

namespace {

// From this size on, a block is mapped directly (where mremap exists): malloc may serve it
// from its heap, where growing means allocating anew and copying.
constexpr std::size_t kMapFrom = 1024 * 1024;

#if defined(__linux__)
constexpr bool kCanMap = true;
#else
constexpr bool kCanMap = false;
#endif

char* map(std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  preferLargePages(data, size);
  return static_cast<char*>(data);
}

}  // namespace

ByteBlock ByteBlock::allocate(std::size_t size) {
  ByteBlock block;
  if (kCanMap && size >= kMapFrom) {
    block.data_ = map(size);
    block.mapped_ = true;
  } else {
    block.data_ = static_cast<char*>(std::malloc(size));
    if (block.data_ == nullptr) throw std::bad_alloc();
    preferLargePages(block.data_, size);
  }
  block.size_ = size;
  return block;
}

void ByteBlock::grow(std::size_t size, std::size_t keep) {
  if (size <= size_) return;
#if defined(__linux__)
  if (mapped_) {
    // The kernel moves the pages: nothing is copied, nothing is touched.
    void* moved = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(moved);
    size_ = size;
    preferLargePages(data_, size_);
    return;
  }
#endif
  if (kCanMap && size >= kMapFrom) {
    ByteBlock grown = allocate(size);
    if (keep > 0) std::memcpy(grown.data_, data_, keep);
    *this = std::move(grown);
    return;
  }
  void* grown = std::realloc(data_, size);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  size_ = size;
  preferLargePages(data_, size_);
}

void ByteBlock::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace bridge
