// Cutting a byte stream into lines, in the very buffer the bytes are read into.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "transport/byte_block.hpp"

namespace transport {

/// How a stream is cut into lines.
struct LinePolicy {
  /// The most bytes a line may hold before its line feed (a carriage return counts).
  std::size_t maxLine;
  /// One carriage return at the end of a line is dropped from it.
  bool dropCarriageReturn;
  /// At the end of the stream, bytes after the last line feed make a line of their own.
  bool keepUnterminatedLast;
  /// Each read is offered at least this much room.
  std::size_t readChunk;
};

/// The most bytes a line of standard input may hold before its line feed: 1 MiB with it.
inline constexpr std::size_t kMaxInputLine = 1024 * 1024 - 1;
/// Standard input: text from a host or a person, who may end lines with CR LF and the last
/// line with nothing. Read a pipe's capacity at a time.
inline constexpr LinePolicy kInputLines{kMaxInputLine, true, true, 64 * 1024};

/// The most bytes one reply line from the app may hold before its line feed.
inline constexpr std::size_t kMaxReplyLine = std::size_t{256} * 1024 * 1024;
/// A socket's replies, at most `maxLine` bytes each: a line counts only once its line feed
/// has come, and its bytes are kept as they are. Read more than a Unix socket usually
/// holds at a time, so that one read takes everything there is.
constexpr LinePolicy replyLines(std::size_t maxLine = kMaxReplyLine) { return {maxLine, false, false, 256 * 1024}; }

/// Reads go straight into this buffer, a large chunk at a time, and each line is found by
/// one scan and handed out in place. A long line grows the buffer without copying or
/// clearing what it holds (see ByteBlock::grow), and may take the buffer along (detach);
/// a grown buffer serves the lines that follow until the reader finds it empty (trim).
class LineFramer {
 public:
  /// A framer that cuts as `policy` says.
  explicit LineFramer(LinePolicy policy) : policy_(policy) {}
  LineFramer(const LineFramer&) = delete;
  LineFramer& operator=(const LineFramer&) = delete;

  /// Where the next bytes go; never empty. Invalidates the lines returned so far. Throws
  /// std::bad_alloc when the buffer cannot grow.
  std::span<char> room();
  /// `n` bytes were written into room().
  void commit(std::size_t n) { end_ += n; }
  /// Appends a copy of `bytes`. Invalidates the lines returned so far.
  void append(std::string_view bytes);
  /// No more bytes will come.
  void finish() { ended_ = true; }

  /// The next line without its line feed, valid until more bytes come; nullopt when more
  /// bytes are needed or nothing is left. Errc::lineTooLong for a line over the limit, even
  /// before its line feed has come, after which nothing more is returned.
  std::optional<tl::expected<std::string_view, std::error_code>> next();
  /// True once nothing more will be returned: the end was reached, or a line was too long.
  bool finished() const { return done_; }

  /// Hands over the whole buffer, which holds the line returned last, so that a large line
  /// travels on from where it was read; what follows that line moves to a fresh buffer of
  /// the same capacity (claimed, not yet touched). Throws std::bad_alloc.
  ByteBlock detach();
  /// Gives a grown buffer back when nothing is buffered (the reader is about to wait).
  void trim();
  /// Gives all the memory back.
  void release();

  /// How the stream is cut.
  const LinePolicy& policy() const { return policy_; }
  /// The bytes allocated; for tests.
  std::size_t capacity() const { return buffer_.size(); }

 private:
  std::string_view take(std::size_t lineEnd, std::size_t next);

  const LinePolicy policy_;
  ByteBlock buffer_;
  std::size_t begin_ = 0;    // [begin_, end_) is unread
  std::size_t scanned_ = 0;  // no line feed in [begin_, scanned_)
  std::size_t end_ = 0;
  bool ended_ = false;
  bool done_ = false;
};

}  // namespace transport
