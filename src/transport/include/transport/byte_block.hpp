// A block of bytes that moves from owner to owner without being copied.
#pragma once

#include <cstddef>
#include <utility>

namespace transport {

/// Owns a block of memory and gives it back once; moved, never copied. Large blocks are
/// mapped from the system directly (on Linux), so that growing one moves its pages instead
/// of copying them, and large pages can back it.
class ByteBlock {
 public:
  /// No block.
  ByteBlock() = default;
  /// A block of at least `size` bytes, not cleared. Throws std::bad_alloc.
  static ByteBlock allocate(std::size_t size);

  ByteBlock(ByteBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  ByteBlock& operator=(ByteBlock&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
    return *this;
  }
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  ~ByteBlock() { release(); }

  /// Makes the block at least `size` bytes long, keeping its first `keep` bytes; the block
  /// may move. Throws std::bad_alloc, leaving the block as it was.
  void grow(std::size_t size, std::size_t keep);
  /// Gives the memory back; the block is empty afterwards.
  void release() noexcept;

  /// The first byte; null for an empty block.
  char* data() const { return data_; }
  /// How many bytes it holds.
  std::size_t size() const { return size_; }
  /// True when it owns a block.
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;  // from mmap, else from malloc
};

}  // namespace transport
