// What an output stream holds before it is written: the lines of one turn of the loop,
// and how many bytes wait for a reader that may be slow. No I/O here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "transport/byte_block.hpp"

namespace transport {

/// An output line at least this long, pushed as a std::string, is written from that very
/// buffer; shorter lines are gathered into larger buffers.
inline constexpr std::size_t kLongOutputLine = 64 * 1024;

/// Bytes to write: a buffer of text, or a slice of a block.
struct OutputChunk {
  /// The bytes, when there is no block.
  std::string text;
  /// The block that holds `slice`: a block a line was read into, or one that long lines
  /// were gathered into.
  ByteBlock block;
  /// The bytes within `block`, when there is one.
  std::string_view slice;
  /// `block` is the batch's own, and long lines are copied to the end of `slice`.
  bool gathering = false;

  /// What to write.
  std::string_view bytes() const { return block ? slice : std::string_view(text); }
};

/// The lines of one turn of the loop, ready to go out with one write: short lines copied
/// into buffers of text, long ones moved in or gathered. Every buffer holds at most twice
/// its bytes, so that a batch that waits for a slow reader holds about its own bytes and
/// no more.
class OutputBatch {
 public:
  /// Adds one line, which ends with its line feed; a long one travels on in this buffer.
  void add(std::string line);
  /// Adds a copy of one line, which ends with its line feed.
  void add(std::string_view line);
  /// Adds copies of `head` and `tail` around `body`, which lies in `block` and is written
  /// from there.
  void add(std::string_view head, ByteBlock block, std::string_view body, std::string_view tail);

  /// True when it holds no line.
  bool empty() const { return lines_ == 0; }
  /// The bytes it holds.
  std::size_t bytes() const { return bytes_; }
  /// The lines it holds.
  std::size_t lines() const { return lines_; }
  /// Its chunks, in order.
  std::vector<OutputChunk>& chunks() { return chunks_; }
  /// Its chunks, in order.
  const std::vector<OutputChunk>& chunks() const { return chunks_; }
  /// `n` bytes of its front were written; for a batch that is one buffer of text.
  void dropFront(std::size_t n);

  /// Lends it a block for the long lines copied in: one that a written batch gathered
  /// lines into, whose pages are in memory already (fresh ones cost a fault each).
  void lendBlock(ByteBlock block) { lent_ = std::move(block); }
  /// Once it is written: the lent block if no line took it, else the largest block lines
  /// were gathered into; empty when there is neither.
  ByteBlock reclaimBlock();

 private:
  void addShort(std::string_view text);
  void gather(std::string_view text);

  std::vector<OutputChunk> chunks_;
  ByteBlock lent_;
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
};

/// The bytes an output holds for its reader, and whether it is full: full from the moment
/// they reach the bound until they are down to half of it, so that a producer that waits
/// for room is not woken for every line the reader takes.
class HeldBytes {
 public:
  /// Full at `bound` bytes.
  explicit HeldBytes(std::size_t bound) : bound_(bound) {}

  /// `n` more bytes are held. True when this makes it full.
  bool add(std::size_t n);
  /// `n` held bytes were written, or lost. True when this ends its being full.
  bool remove(std::size_t n);

  /// The bytes held.
  std::size_t held() const { return held_; }
  /// True from reaching the bound until down to half of it.
  bool full() const { return full_; }
  /// The bound.
  std::size_t bound() const { return bound_; }

 private:
  std::size_t bound_;
  std::size_t held_ = 0;
  bool full_ = false;
};

}  // namespace transport
