// A block of bytes that moves from owner to owner without being copied.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>

namespace bridge {

/// Owns a block from std::malloc/std::realloc and frees it once; moved, never copied.
class ByteBlock {
 public:
  ByteBlock() = default;
  /// Takes over `data`, which holds `size` bytes.
  ByteBlock(char* data, std::size_t size) : data_(data), size_(size) {}
  ByteBlock(ByteBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ByteBlock& operator=(ByteBlock&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock() { std::free(data_); }

  /// The first byte; null for an empty block.
  char* data() const { return data_; }
  /// How many bytes it holds.
  std::size_t size() const { return size_; }
  /// True when it owns a block.
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace bridge
