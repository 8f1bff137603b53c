// Byte scanning shared by the reader and the writer (private to the JSON layer).
//
// The hot loops look for the next byte of a small set ("needs attention") and leave the
// bytes in between alone. They test 16 bytes at a time with the compiler's portable vector
// extension (SSE2 on x86-64, NEON on ARM64) and finish the last bytes with a 256-entry
// table. A table may take in more than its vector test (the compactor's takes every 0xE2)
// as long as its handler copes with the extra bytes, never less.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace json::detail {

using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

/// A 256-entry membership table built from a predicate on the byte value.
using ByteTable = std::array<bool, 256>;

template <class Pred>
constexpr ByteTable makeTable(Pred pred) {
  ByteTable table{};
  for (unsigned i = 0; i < 256; ++i) table[i] = pred(static_cast<std::uint8_t>(i));
  return table;
}

inline Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store16(char* w, Bytes16 v) { std::memcpy(w, &v, sizeof v); }

/// Index of the first lane, in memory order, that is set in a comparison mask (each lane is
/// 0x00 or 0xff), or 16 when none is.
template <class Mask>
inline std::size_t firstLane(const Mask& m) {
  static_assert(sizeof m == 16);
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, &m, 8);
  std::memcpy(&hi, reinterpret_cast<const char*>(&m) + 8, 8);
  if ((lo | hi) == 0) return 16;
  if constexpr (std::endian::native == std::endian::little) {
    return lo != 0 ? std::countr_zero(lo) >> 3 : 8 + (std::countr_zero(hi) >> 3);
  } else {
    return lo != 0 ? std::countl_zero(lo) >> 3 : 8 + (std::countl_zero(hi) >> 3);
  }
}

/// The first byte in [p, end) that belongs to the set, or `end`: `match` tests 16 bytes at
/// once and `table` the last few one by one, so the two must describe the same set.
template <class Match>
inline const char* findFirst(const char* p, const char* end, const ByteTable& table, Match match) {
  while (end - p >= 16) {
    const std::size_t i = firstLane(match(load16(p)));
    if (i != 16) return p + i;
    p += 16;
  }
  while (p != end && !table[static_cast<std::uint8_t>(*p)]) ++p;
  return p;
}

/// Inside a string being read: the closing quote, an escape, or a raw control character.
inline constexpr ByteTable kStringStop =
    makeTable([](std::uint8_t c) { return c == '"' || c == '\\' || c < 0x20; });

inline const char* findStringStop(const char* p, const char* end) {
  return findFirst(p, end, kStringStop, [](Bytes16 v) { return (v == '"') | (v == '\\') | (v < 0x20); });
}

/// Space, tab, line feed and carriage return: the only whitespace JSON has.
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/// Outside strings while compacting: in accepted text, the only bytes up to 0x22 there are
/// whitespace to drop and the quote that opens a string; one comparison finds them all.
inline constexpr ByteTable kCompactStop = makeTable([](std::uint8_t c) { return c <= 0x22; });

inline auto compactStopMask(Bytes16 v) { return v <= 0x22; }

/// Inside a string while compacting: the closing quote, an escape to step over, `<` `>` `&`
/// to escape, and 0xE2, the lead byte of U+2028 and U+2029. Pairs that differ in one bit
/// share a comparison: `"` 0x22 and `&` 0x26, `<` 0x3c and `>` 0x3e.
inline constexpr ByteTable kCompactStringStop = makeTable([](std::uint8_t c) {
  return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;
});

/// As above for 16 bytes at p, with the bytes two further on (`ahead`, from p + 2): 0xE2
/// only counts where that byte is 0xA8 or 0xA9, so that dashes, curly quotes and the like,
/// common in prose, do not stop the copy.
inline auto compactStringStopMask(Bytes16 v, Bytes16 ahead) {
  return ((v | 0x04) == 0x26) | ((v | 0x02) == 0x3E) | (v == '\\') | ((v == 0xE2) & ((ahead | 0x01) == 0xA9));
}

/// Bytes that appendString cannot copy as they are without a look: everything escaped and
/// every byte of a multi-byte sequence (which must be checked for validity).
inline constexpr ByteTable kEscapeStop = makeTable([](std::uint8_t c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
});

inline const char* findEscapeStop(const char* p, const char* end) {
  return findFirst(p, end, kEscapeStop, [](Bytes16 v) {
    return (v < 0x20) | ((v | 0x04) == 0x26) | (v == '\\') | ((v | 0x02) == 0x3E) | (v >= 0x80);
  });
}

/// Length of the well-formed UTF-8 sequence that starts at p (p < end, *p >= 0x80), or 0
/// when that byte does not start one: overlong forms, UTF-16 surrogates (ED A0..BF),
/// code points above U+10FFFF, stray continuation bytes and truncated sequences.
inline std::size_t utf8SequenceLength(const char* p, const char* end) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(p[i]); };
  const auto cont = [&](std::size_t i) { return (b(i) & 0xC0) == 0x80; };
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const std::uint8_t lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return avail >= 2 && cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (avail < 3) return 0;
    const std::uint8_t lo = lead == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = lead == 0xED ? 0x9F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (avail < 4) return 0;
    const std::uint8_t lo = lead == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = lead == 0xF4 ? 0x8F : 0xBF;
    return b(1) >= lo && b(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace json::detail
