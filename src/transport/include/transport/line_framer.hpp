// The bytes read from the app's socket, split into reply lines.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "bridge/byte_block.hpp"
#include "bridge/error.hpp"

namespace bridge {

/// The most bytes one reply line from the app may hold before its line feed.
inline constexpr std::size_t kMaxReplyLine = std::size_t{256} * 1024 * 1024;

/// Reads go straight into this buffer, a large chunk at a time, and each line is found by
/// one scan and handed out in place. A long line grows the buffer without copying or
/// clearing what it holds (see ByteBlock::grow), and may take the buffer along
/// (detach); a grown buffer serves the lines that follow until the reader finds it empty.
class ReplyBuffer {
 public:
  /// Lines longer than `maxLine` bytes (without the line feed) are refused.
  explicit ReplyBuffer(std::size_t maxLine = kMaxReplyLine) : maxLine_(maxLine) {}
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  /// Where the next read goes; never empty. Invalidates the lines returned so far. Throws
  /// std::bad_alloc when the buffer cannot grow.
  std::span<char> room();
  /// `n` bytes were read into room().
  void commit(std::size_t n) { end_ += n; }
  /// The next complete line without its line feed, valid until the next room(); nullopt
  /// when none is buffered. Fails, once and for good, for a line longer than the limit:
  /// "reply line from the app longer than N bytes".
  std::optional<tl::expected<std::string_view, Error>> next();
  /// Hands over the whole buffer, which holds the line returned last, so that a large line
  /// travels on from where it was read; what follows that line moves to a fresh buffer of
  /// the same capacity (claimed, not yet touched). Throws std::bad_alloc.
  ByteBlock detach();
  /// Gives a grown buffer back when nothing is buffered (the reader is about to wait).
  void trim();
  /// Gives all the memory back.
  void release();

  /// The bytes allocated; for tests.
  std::size_t capacity() const { return buffer_.size(); }

 private:
  const std::size_t maxLine_;
  ByteBlock buffer_;
  std::size_t begin_ = 0;    // [begin_, end_) is unread
  std::size_t scanned_ = 0;  // no line feed in [begin_, scanned_)
  std::size_t end_ = 0;
  bool failed_ = false;
};

/// The app's result for one request, as its call is completed: the exact JSON text of the
/// reply's "result" ("null" when it had none), lying in the reader's buffer.
class AppResult {
 public:
  /// `text`, found in the line that `buffer` returned last (if it is given).
  explicit AppResult(std::string_view text, ReplyBuffer* buffer = nullptr) : text_(text), buffer_(buffer) {}

  /// The text; valid while the call is being completed, or while the block that
  /// takeBuffer returned lives.
  std::string_view text() const { return text_; }
  /// Takes over the buffer the text lies in (see ReplyBuffer::detach); empty when there is
  /// none to take, or it was taken already.
  ByteBlock takeBuffer() {
    ReplyBuffer* buffer = std::exchange(buffer_, nullptr);
    return buffer ? buffer->detach() : ByteBlock();
  }

 private:
  std::string_view text_;
  ReplyBuffer* buffer_;
};

}  // namespace bridge
