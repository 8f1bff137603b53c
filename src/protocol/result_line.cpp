#include "protocol/result_line.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "json/writer.hpp"

namespace protocol {

namespace {

using ByteSet = std::array<bool, 256>;

template <class Pred>
constexpr ByteSet byteSet(Pred pred) {
  ByteSet set{};
  for (unsigned c = 0; c < 256; ++c) set[c] = pred(c);
  return set;
}

// Outside strings, the compaction drops JSON white space; a quote opens a string.
constexpr ByteSet kOutsideStops = byteSet([](unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"'; });
// Inside strings, it escapes <, > and & and U+2028, U+2029 (which start with 0xE2), keeps an
// escape as written, and a quote ends the string.
constexpr ByteSet kInsideStops =
    byteSet([](unsigned c) { return c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2; });

// Sixteen bytes at a time, with the compiler's portable vector extension (SSE2 on x86-64,
// NEON on ARM64): the first of the next 16 bytes that is a stop inside a string, or 16.
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

std::size_t firstInsideStop(const std::uint8_t* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  const auto stops = (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&') | (v == 0xE2);
  std::uint64_t halves[2];
  std::memcpy(halves, &stops, sizeof halves);
  if ((halves[0] | halves[1]) == 0) return 16;
  for (std::size_t i = 0; i < 16; ++i) {
    if (kInsideStops[p[i]]) return i;
  }
  return 16;
}

}  // namespace

bool passesUnchanged(std::string_view result) {
  if (result.empty()) return false;  // written as null
  const auto* p = reinterpret_cast<const std::uint8_t*>(result.data());
  const auto* const end = p + result.size();
  bool inString = false;
  while (p != end) {
    if (inString) {
      // Long strings are what large results are made of.
      while (end - p >= 16) {
        const std::size_t i = firstInsideStop(p);
        p += i;
        if (i != 16) break;
      }
    }
    const ByteSet& stops = inString ? kInsideStops : kOutsideStops;
    while (p != end && !stops[*p]) ++p;
    if (p == end) break;
    if (!inString) {
      if (*p != '"') return false;  // white space
      inString = true;
      ++p;
      continue;
    }
    switch (*p) {
      case '"':
        inString = false;
        ++p;
        break;
      case '\\':
        p += end - p >= 2 ? 2 : 1;
        break;
      case 0xE2:
        if (end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return false;
        ++p;
        break;
      default:
        return false;  // <, > or &
    }
  }
  return true;
}

void appendResultLine(std::string& out, std::string_view id, std::string_view result) {
  out += R"({"jsonrpc":"2.0","id":)";
  json::appendRaw(out, id);
  out += R"(,"result":)";
  json::appendRaw(out, result);
  out += "}\n";
}

}  // namespace protocol
