#include "bridge/reply_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>


namespace bridge {

namespace {

// Each read asks for at least this much: more than a Unix socket usually holds, so one
// read takes everything there is.
constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

std::span<char> ReplyBuffer::room() {
  if (begin_ == end_) {
    begin_ = scanned_ = end_ = 0;
  } else if (buffer_.size() - end_ < kReadChunk && begin_ > 0) {
    // Keep the unread part of a line at the front, so that a long line grows the buffer.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < kReadChunk) buffer_.grow(std::max(2 * buffer_.size(), end_ + kReadChunk), end_);
  return std::span<char>(buffer_.data() + end_, buffer_.size() - end_);
}

std::optional<tl::expected<std::string_view, Error>> ReplyBuffer::next() {
  if (failed_) return std::nullopt;
  const char* data = buffer_.data();
  const void* found = scanned_ < end_ ? std::memchr(data + scanned_, '\n', end_ - scanned_) : nullptr;
  const std::size_t lineEnd = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : end_;
  if (lineEnd - begin_ > maxLine_) {
    failed_ = true;
    return tl::unexpected(Error{fmt::format("reply line from the app longer than {} bytes", maxLine_)});
  }
  if (!found) {
    scanned_ = end_;
    return std::nullopt;
  }
  const std::string_view line(data + begin_, lineEnd - begin_);
  begin_ = scanned_ = lineEnd + 1;
  return line;
}

ByteBlock ReplyBuffer::detach() {
  const std::size_t rest = end_ - begin_;
  // Sized like the one leaving: the next line is likely as long, and untouched pages cost
  // nothing.
  ByteBlock fresh = ByteBlock::allocate(buffer_.size());
  std::memcpy(fresh.data(), buffer_.data() + begin_, rest);
  ByteBlock block = std::exchange(buffer_, std::move(fresh));
  scanned_ = scanned_ - begin_;
  begin_ = 0;
  end_ = rest;
  return block;
}

void ReplyBuffer::trim() {
  if (begin_ != end_ || buffer_.size() <= kReadChunk) return;
  begin_ = scanned_ = end_ = 0;
  release();
}

void ReplyBuffer::release() {
  buffer_.release();
  begin_ = scanned_ = end_ = 0;
}

}  // namespace bridge
