// Small helpers shared by the stdio and the socket side.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace bridge {

/// One JSON text that is embedded into an enclosing document by the raw-text rule
/// (compacted, `<` `>` `&` U+2028 U+2029 escaped); a zero-length one is written `null`.
/// It may own the buffer that holds the text, so that a large result travels from the
/// socket to stdout without being copied.
class RawJSON {
 public:
  RawJSON() = default;
  /// Owns `text` whole.
  explicit RawJSON(std::string text) : storage_(std::move(text)), offset_(0), size_(storage_.size()) {}
  /// Owns `storage` and stands for the bytes [offset, offset + size) of it.
  RawJSON(std::string storage, std::size_t offset, std::size_t size)
      : storage_(std::move(storage)), offset_(offset), size_(size) {}

  /// The JSON text.
  std::string_view text() const { return std::string_view(storage_).substr(offset_, size_); }
  bool empty() const { return size_ == 0; }

 private:
  // An offset rather than a view, so that moving the owner (and a short string's inline
  // buffer with it) cannot leave the text dangling.
  std::string storage_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

/// `text` without leading and trailing space, tab, carriage return and line feed (only these).
std::string_view trimBytes(std::string_view text);

/// True when nothing is left of `text` after trimBytes.
inline bool isBlank(std::string_view text) { return trimBytes(text).empty(); }

/// The raw JSON text of an empty object.
inline constexpr std::string_view emptyObject = "{}";

/// A params text as received when it is not blank, else emptyObject.
std::string_view rawOrEmpty(std::string_view params);

/// Completion of a spawned task: an exception there is a bug, so it is rethrown to reach
/// the event loop and end the process rather than vanish.
inline void rethrowUnexpected(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

/// A random (version 4) UUID in canonical lower-case form, drawn from the system's secure
/// random source. Ends the process with a diagnostic if that source fails.
std::string newUUID();

}  // namespace bridge
