#include "transport/output_batch.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace transport {

void OutputBatch::add(std::string line) {
  if (line.size() < kLongOutputLine) return add(std::string_view(line));
  bytes_ += line.size();
  chunks_.push_back(OutputChunk{std::move(line), {}, {}});
  ++lines_;
}

void OutputBatch::add(std::string_view line) {
  if (line.size() >= kLongOutputLine) {
    gather(line);
  } else {
    addShort(line);
  }
  ++lines_;
}

void OutputBatch::add(std::string_view head, ByteBlock block, std::string_view body, std::string_view tail) {
  addShort(head);
  bytes_ += body.size();
  chunks_.push_back(OutputChunk{{}, std::move(block), body});
  addShort(tail);
  ++lines_;
}

void OutputBatch::dropFront(std::size_t n) {
  chunks_.front().text.erase(0, n);
  bytes_ -= n;
}

void OutputBatch::addShort(std::string_view text) {
  if (chunks_.empty() || chunks_.back().block || chunks_.back().text.size() >= kLongOutputLine) chunks_.emplace_back();
  chunks_.back().text += text;
  bytes_ += text.size();
}

namespace {

// Below this a gathering block is malloc's, which may have to copy to grow it, so it
// doubles; from this size on it is mapped and grows by moving its pages, so it grows to
// exactly what it holds.
constexpr std::size_t kGrowExactlyFrom = 1024 * 1024;

}  // namespace

// Long lines copied in share one block, sized to what it holds (or at most double that):
// a large block marked for large pages commits 2 MiB at the first touch, and a batch may
// wait long for a slow reader.
void OutputBatch::gather(std::string_view text) {
  if (chunks_.empty() || !chunks_.back().gathering) {
    OutputChunk chunk;
    chunk.block = lent_.size() >= text.size() ? std::move(lent_) : ByteBlock::allocate(text.size());
    chunk.slice = std::string_view(chunk.block.data(), 0);
    chunk.gathering = true;
    chunks_.push_back(std::move(chunk));
  }
  OutputChunk& chunk = chunks_.back();
  const std::size_t used = chunk.slice.size();
  const std::size_t needed = used + text.size();
  if (needed > chunk.block.size()) {
    chunk.block.grow(needed < kGrowExactlyFrom ? std::max(needed, 2 * chunk.block.size()) : needed, used);
  }
  std::memcpy(chunk.block.data() + used, text.data(), text.size());
  chunk.slice = std::string_view(chunk.block.data(), used + text.size());
  bytes_ += text.size();
}

ByteBlock OutputBatch::reclaimBlock() {
  ByteBlock largest = std::move(lent_);
  for (OutputChunk& chunk : chunks_) {
    if (chunk.gathering && chunk.block.size() > largest.size()) largest = std::move(chunk.block);
  }
  return largest;
}

bool HeldBytes::add(std::size_t n) {
  held_ += n;
  if (full_ || held_ < bound_) return false;
  full_ = true;
  return true;
}

bool HeldBytes::remove(std::size_t n) {
  held_ -= std::min(n, held_);
  if (!full_ || held_ > bound_ / 2) return false;
  full_ = false;
  return true;
}

}  // namespace transport
