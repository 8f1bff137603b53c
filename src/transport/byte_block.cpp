#include "transport/byte_block.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "pages.hpp"
#include "transport/large_pages.hpp"

namespace transport {

namespace {

// From this size on, a block is mapped directly (where a mapping can grow in place of
// copying): malloc may serve it from its heap, where growing means allocating anew and
// copying.
constexpr std::size_t kMapFrom = 1024 * 1024;

bool worthMapping(std::size_t size) { return size >= kMapFrom && detail::canRemapPages(); }

}  // namespace

ByteBlock ByteBlock::allocate(std::size_t size) {
  ByteBlock block;
  if (worthMapping(size)) {
    block.data_ = detail::mapPages(size);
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
  if (mapped_) {
    // The system moves the pages: nothing is copied, nothing is touched.
    data_ = detail::remapPages(data_, size_, size);
    size_ = size;
    return;
  }
  if (worthMapping(size)) {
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
    detail::unmapPages(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace transport
