// The bytes queued for the app's socket. Request lines carry the token, so every byte is
// wiped as it leaves, and so is every buffer before it is freed or reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace transport {

/// A queue of bytes: appended at the back, consumed from the front as the socket takes
/// them, all in one contiguous buffer so that everything queued goes out with one send.
class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  /// Appends `bytes`. A buffer that has to make way for a larger one is wiped first. On
  /// an allocation failure nothing changes.
  void append(std::string_view bytes);
  /// The bytes not consumed yet, in order; valid until the next append or consume.
  std::string_view pending() const { return std::string_view(buffer_).substr(begin_); }
  /// True when nothing is pending.
  bool empty() const { return begin_ == buffer_.size(); }
  /// Wipes and drops the first `n` pending bytes.
  void consume(std::size_t n);
  /// Wipes and drops everything, and gives the buffer back.
  void clear();

  /// How many bytes have ever been appended.
  std::uint64_t appendedTotal() const { return consumedTotal_ + pending().size(); }
  /// How many bytes have ever been consumed.
  std::uint64_t consumedTotal() const { return consumedTotal_; }

 private:
  std::string buffer_;     // [begin_, size()) is pending; everything before it is zero
  std::size_t begin_ = 0;
  std::uint64_t consumedTotal_ = 0;
};

}  // namespace transport
