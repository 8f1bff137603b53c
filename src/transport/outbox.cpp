#include "transport/outbox.hpp"

#include <algorithm>
#include <cstring>

#include "transport/wipe.hpp"

namespace transport {

namespace {

// An emptied buffer up to this size is kept for the next lines (fresh memory costs page
// faults); a larger one, grown for a burst, is given back.
constexpr std::size_t kKeptCapacity = 4 * 1024 * 1024;

}  // namespace

Outbox::~Outbox() { wipe(buffer_); }

void Outbox::append(std::string_view bytes) {
  const std::size_t pendingSize = buffer_.size() - begin_;
  if (buffer_.size() + bytes.size() <= buffer_.capacity()) {
    buffer_.append(bytes);
    return;
  }
  if (pendingSize + bytes.size() <= buffer_.capacity() / 2) {
    // Room enough once the consumed front is reclaimed (it is already zero).
    std::memmove(buffer_.data(), buffer_.data() + begin_, pendingSize);
    wipe(buffer_.data() + pendingSize, begin_);
    buffer_.resize(pendingSize);
    begin_ = 0;
    buffer_.append(bytes);
    return;
  }
  // A std::string that grows frees its old buffer unwiped; grow by hand instead.
  std::string grown;
  grown.reserve(std::max(2 * buffer_.capacity(), pendingSize + bytes.size()));
  grown.append(pending());
  grown.append(bytes);
  wipe(buffer_);
  buffer_.swap(grown);
  begin_ = 0;
}

void Outbox::consume(std::size_t n) {
  wipe(buffer_.data() + begin_, n);
  begin_ += n;
  consumedTotal_ += n;
  if (begin_ < buffer_.size()) return;
  // Everything is out (and zero): start again at the front.
  begin_ = 0;
  buffer_.clear();
  if (buffer_.capacity() > kKeptCapacity) std::string().swap(buffer_);
}

void Outbox::clear() {
  consumedTotal_ += buffer_.size() - begin_;
  wipe(buffer_);
  std::string().swap(buffer_);
  begin_ = 0;
}

}  // namespace transport
