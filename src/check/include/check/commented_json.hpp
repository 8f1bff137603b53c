// JSON with comments and trailing commas, as VS Code writes its configuration files (and
// allows in any host's file it edits): blanked to plain JSON for our own reader, every
// byte in its place, so that the reader's offsets point into the file as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace check {

/// `text` with `//` and `/* */` comments outside strings, a comma before a closing `]` or
/// `}`, and a UTF-8 byte-order mark at the start blanked: each of their bytes becomes a
/// space, except that a line feed stays one. An offset into the result is the same offset
/// into `text`. An unterminated block comment is left as it is, for the reader to point at.
std::string blankCommentsAndTrailingCommas(std::string_view text);

/// What makes a text JSON with comments rather than JSON.
enum class LenientKind {
  /// A `//` or `/* */` comment.
  comment,
  /// A comma before a closing `]` or `}`.
  trailingComma,
  /// A UTF-8 byte-order mark at the start.
  byteOrderMark,
};

/// The first of them in a text, and where.
struct LenientSpot {
  /// Which.
  LenientKind kind;
  /// Its byte offset in the text.
  std::size_t offset;
};

/// The first comment, trailing comma or byte-order mark of `text`, found by comparing it with
/// `plain`, which blankCommentsAndTrailingCommas made of it; nullopt when there is none.
std::optional<LenientSpot> firstLenientSpot(std::string_view text, std::string_view plain);

/// What a LenientSpot is, as the report names it: "a comment", ...
std::string_view lenientName(LenientKind kind);

/// A place in a text as an editor shows it, both counted from 1.
struct TextPosition {
  /// Lines end with a line feed.
  std::size_t line = 1;
  /// In characters (UTF-8 sequences), not bytes.
  std::size_t column = 1;
};

/// Where byte `offset` of `text` is (the end of the text when `offset` is past it).
TextPosition positionAt(std::string_view text, std::size_t offset);

}  // namespace check
