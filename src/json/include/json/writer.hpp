// Writing compact JSON text.
//
// Strings are escaped one exact way: `"` and `\` with a backslash; \b \f \n \r \t; other
// characters below U+0020 as \u00XX with lower-case hex; `<`, `>`, `&` as \u003c, \u003e,
// \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of a valid
// UTF-8 sequence as \ufffd; everything else, DEL included, as its bytes.
//
// The text appended must not point into the string appended to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

/// Appends `text` as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view text);

/// The offset of the first byte of `text` that appendString writes as \ufffd (a byte that
/// is not part of a valid UTF-8 sequence), or nullopt when it writes every character as it
/// is. One byte at a time, never a vector load: it may read a secret that must stay out of
/// the vector registers.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text);

/// Appends a raw JSON text that the reader accepted, compacted: whitespace outside strings
/// removed; `<`, `>`, `&`, U+2028 and U+2029 inside strings escaped; every other byte,
/// escape, number spelling and key order kept. A zero-length text is written `null`.
void appendRaw(std::string& out, std::string_view raw);

/// The least room writeRaw takes for a raw text of `rawSize` bytes: enough for one with no
/// escapes (the compactor writes 16 bytes at a time, past what it keeps).
std::size_t rawRoomFor(std::size_t rawSize);
/// Writes what appendRaw would append into `out`, which has `room` bytes: memory that need
/// not be cleared first, nor grow. Returns how many bytes it wrote, or nullopt (and
/// garbage in `out`) when `room` is less than rawRoomFor(raw.size()) or the escapes need
/// more than `room`.
std::optional<std::size_t> writeRaw(char* out, std::size_t room, std::string_view raw);

/// Appends a dynamic value: objects with keys in ascending byte order, no whitespace.
void appendValue(std::string& out, const Value& value);

/// The compact JSON text of a dynamic value.
std::string toString(const Value& value);

}  // namespace json
