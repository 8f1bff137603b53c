// JSON with comments and trailing commas, as VS Code writes its configuration files (and
// allows in any host's file it edits): blanked to plain JSON for our own reader, every
// byte in its place, so that the reader's offsets point into the file as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace check {

/// `text` with `//` and `/* */` comments outside strings, a comma before a closing `]` or
/// `}`, and a UTF-8 byte-order mark at the start blanked: each of their bytes becomes a
/// space, except that a line feed stays one. An offset into the result is the same offset
/// into `text`. An unterminated block comment is left as it is, for the reader to point at.
std::string blankCommentsAndTrailingCommas(std::string_view text);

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
