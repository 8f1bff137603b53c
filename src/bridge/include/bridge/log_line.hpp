// Log lines as text: the prefix, escaped control characters, and values from outside cut
// to a bound. Pure functions, no I/O.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace bridge {

/// The start of every log line.
inline constexpr std::string_view kLogPrefix = "[mcp-bridge] ";

/// The leading part of a value from outside the bridge (a method name, an id, an excerpt of
/// a bad line, an error text that quotes input) that a log line shows; formatted, it reads
/// as that part followed by "...(+N bytes)" when N bytes were left out.
struct Excerpt {
  /// The bytes shown.
  std::string_view shown;
  /// How many bytes were left out after them.
  std::size_t cut = 0;
};

/// At most `limit` leading bytes of `value`, never ending inside a UTF-8 sequence (a
/// character that does not fit is left out whole).
Excerpt excerpt(std::string_view value, std::size_t limit);

/// How a log or fatal line writes one character that it must not write as it is: its escape
/// (`\n`, `\r`, `\t` or `\uxxxx`) and how many bytes of the text it stands for.
struct LogEscape {
  /// The escape's characters; the first `size` count.
  std::array<char, 6> chars{};
  /// How many of `chars` are used; 0 when the character needs no escape.
  std::size_t size = 0;
  /// How many bytes of the text the escape replaces.
  std::size_t replaced = 1;

  /// The escape as text.
  std::string_view text() const { return std::string_view(chars.data(), size); }
};

/// The escape for the character that starts at `text[at]`; an empty one when it needs none.
/// Escaped are the characters that could make a line show what is not there: the C0
/// controls and DEL, the C1 controls (U+0080 to U+009F), the line and paragraph separators
/// (U+2028, U+2029) and the bidirectional controls (U+202A to U+202E, U+2066 to U+2069).
/// Bytes that are not UTF-8 pass as they are.
LogEscape logEscapeAt(std::string_view text, std::size_t at) noexcept;

/// Passes `text` to `append` piece by piece, as log and fatal lines show it: runs of bytes
/// that need no escape whole, and each escape (see logEscapeAt) in place of its character.
template <class Append>
void appendLogEscaped(std::string_view text, Append&& append) {
  std::size_t plain = 0;  // where the run not yet passed on starts
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // Only these bytes can start a character that needs an escape.
    if (byte >= 0x20 && byte != 0x7F && byte != 0xC2 && byte != 0xE2) {
      ++at;
      continue;
    }
    const LogEscape escape = logEscapeAt(text, at);
    if (escape.size == 0) {
      ++at;
      continue;
    }
    append(text.substr(plain, at - plain));
    append(escape.text());
    at += escape.replaced;
    plain = at;
  }
  append(text.substr(plain));
}

/// The log line of `message`: kLogPrefix, the message escaped (see logEscapeAt), and a line
/// feed.
std::string logLine(std::string_view message);

}  // namespace bridge

/// Writes an Excerpt as its shown bytes and, when some were cut, the marker.
template <>
struct fmt::formatter<bridge::Excerpt> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const bridge::Excerpt& excerpt, FormatContext& ctx) const {
    auto out = std::copy(excerpt.shown.begin(), excerpt.shown.end(), ctx.out());
    if (excerpt.cut == 0) return out;
    return fmt::format_to(out, "...(+{} bytes)", excerpt.cut);
  }
};
