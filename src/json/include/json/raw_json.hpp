// A JSON text carried as it was received, and the whitespace rule of JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace json {

/// One JSON text that is embedded into an enclosing document by the raw-text rule
/// (compacted, `<` `>` `&` U+2028 U+2029 escaped); a zero-length one is written `null`.
/// It may own the buffer that holds the text, so that a large result travels from the
/// socket to stdout without being copied.
class RawJson {
 public:
  RawJson() = default;
  /// Owns `text` whole.
  explicit RawJson(std::string text) : storage_(std::move(text)), offset_(0), size_(storage_.size()) {}
  /// Owns `storage` and stands for the bytes [offset, offset + size) of it.
  RawJson(std::string storage, std::size_t offset, std::size_t size)
      : storage_(std::move(storage)), offset_(offset), size_(size) {}

  /// The JSON text.
  std::string_view text() const { return std::string_view(storage_).substr(offset_, size_); }
  /// True for a zero-length text.
  bool empty() const { return size_ == 0; }

 private:
  // An offset rather than a view, so that moving the owner (and a short string's inline
  // buffer with it) cannot leave the text dangling.
  std::string storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

/// `text` without the JSON whitespace around it: space, tab, carriage return and line feed.
std::string_view trimJsonSpace(std::string_view text);

/// True when nothing is left of `text` after trimJsonSpace.
inline bool isBlank(std::string_view text) { return trimJsonSpace(text).empty(); }

}  // namespace json
