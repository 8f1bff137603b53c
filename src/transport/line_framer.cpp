#include "transport/line_framer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "transport/error.hpp"

namespace transport {

std::span<char> LineFramer::room() {
  const std::size_t chunk = policy_.readChunk;
  if (begin_ == end_) {
    begin_ = scanned_ = end_ = 0;
  } else if (buffer_.size() - end_ < chunk && begin_ > 0) {
    // Keep the unread part of a line at the front, so that only a long line grows the buffer.
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    scanned_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < chunk) buffer_.grow(std::max(2 * buffer_.size(), end_ + chunk), end_);
  return std::span<char>(buffer_.data() + end_, buffer_.size() - end_);
}

void LineFramer::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> space = room();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

std::optional<tl::expected<std::string_view, std::error_code>> LineFramer::next() {
  if (done_) return std::nullopt;
  const char* data = buffer_.data();
  const void* found = scanned_ < end_ ? std::memchr(data + scanned_, '\n', end_ - scanned_) : nullptr;
  const std::size_t lineEnd = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : end_;
  if (lineEnd - begin_ > policy_.maxLine) {
    // Reading on would only gather more of a line that is refused anyway.
    done_ = true;
    return tl::unexpected(make_error_code(Errc::lineTooLong));
  }
  if (found) return take(lineEnd, lineEnd + 1);
  scanned_ = end_;
  if (!ended_) return std::nullopt;
  done_ = true;
  if (!policy_.keepUnterminatedLast || begin_ == end_) return std::nullopt;
  return take(end_, end_);
}

std::string_view LineFramer::take(std::size_t lineEnd, std::size_t next) {
  std::string_view line(buffer_.data() + begin_, lineEnd - begin_);
  if (policy_.dropCarriageReturn && line.ends_with('\r')) line.remove_suffix(1);
  begin_ = scanned_ = next;
  return line;
}

ByteBlock LineFramer::detach() {
  const std::size_t rest = end_ - begin_;
  // Sized like the one leaving: the next line is likely as long, and untouched pages cost
  // nothing.
  ByteBlock fresh = ByteBlock::allocate(buffer_.size());
  if (rest > 0) std::memcpy(fresh.data(), buffer_.data() + begin_, rest);
  ByteBlock block = std::exchange(buffer_, std::move(fresh));
  scanned_ -= begin_;
  begin_ = 0;
  end_ = rest;
  return block;
}

void LineFramer::trim() {
  if (begin_ != end_ || buffer_.size() <= policy_.readChunk) return;
  release();
}

void LineFramer::release() {
  buffer_.release();
  begin_ = scanned_ = end_ = 0;
}

}  // namespace transport
