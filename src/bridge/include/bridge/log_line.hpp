// Log lines as text: the prefix, escaped control characters, and values from outside cut
// to a bound. Pure functions, no I/O.
#pragma once

#include <algorithm>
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

/// The log line of `message`: kLogPrefix, the message with control characters escaped
/// (\n, \r, \t, \u00xx, DEL as \u007f), and a line feed.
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
