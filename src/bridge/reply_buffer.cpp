#include "bridge/reply_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "bridge/large_pages.hpp"

namespace bridge {

namespace {

// Each read asks for at least this much: more than a Unix socket usually holds, so one
// read takes everything there is.
constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

ReplyBuffer::~ReplyBuffer() { std::free(data_); }

void ReplyBuffer::resize(std::size_t capacity) {
  // realloc, unlike a growing std::string, neither clears the new bytes nor (for a large
  // block, on Linux) copies the old ones: fresh memory is what a large reply costs most.
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  preferLargePages(data_, capacity_);
}

std::span<char> ReplyBuffer::room() {
  if (begin_ == end_) {
    begin_ = scanned_ = end_ = 0;
  } else if (capacity_ - end_ < kReadChunk && begin_ > 0) {
    // Keep the unread part of a line at the front, so that a long line grows the buffer.
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < kReadChunk) resize(std::max(2 * capacity_, end_ + kReadChunk));
  return std::span<char>(data_ + end_, capacity_ - end_);
}

std::optional<tl::expected<std::string_view, Error>> ReplyBuffer::next() {
  if (failed_) return std::nullopt;
  const void* found = scanned_ < end_ ? std::memchr(data_ + scanned_, '\n', end_ - scanned_) : nullptr;
  const std::size_t lineEnd = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data_) : end_;
  if (lineEnd - begin_ > maxLine_) {
    failed_ = true;
    return tl::unexpected(Error{fmt::format("reply line from the app longer than {} bytes", maxLine_)});
  }
  if (!found) {
    scanned_ = end_;
    return std::nullopt;
  }
  const std::string_view line(data_ + begin_, lineEnd - begin_);
  begin_ = scanned_ = lineEnd + 1;
  return line;
}

ByteBlock ReplyBuffer::detach() {
  const std::size_t rest = end_ - begin_;
  // Sized like the one leaving: the next line is likely as long, and untouched pages cost
  // nothing.
  char* fresh = static_cast<char*>(std::malloc(capacity_));
  if (fresh == nullptr) throw std::bad_alloc();
  preferLargePages(fresh, capacity_);
  std::memcpy(fresh, data_ + begin_, rest);
  ByteBlock block(data_, capacity_);
  data_ = fresh;
  scanned_ = scanned_ - begin_;
  begin_ = 0;
  end_ = rest;
  return block;
}

void ReplyBuffer::trim() {
  if (begin_ != end_ || capacity_ <= kReadChunk) return;
  begin_ = scanned_ = end_ = 0;
  release();
}

void ReplyBuffer::release() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  begin_ = scanned_ = end_ = 0;
}

}  // namespace bridge
