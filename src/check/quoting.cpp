#include "check/quoting.hpp"

#include <cstdint>

#include "bridge/log_line.hpp"

namespace check {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// One character of UTF-8: its code point and length in bytes; length 0 for a byte that does
// not start a valid sequence (overlong forms and surrogates are not valid).
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};

Utf8Char decodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // The sequence's length, the bits its lead byte holds, and the least code point that
  // needs that length (anything less is an overlong form).
  struct Form {
    std::size_t length;
    unsigned char bits;
    char32_t least;
  };
  Form form{};
  if (lead >= 0xC2 && lead <= 0xDF) {
    form = {2, 0x1F, 0x80};
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    form = {3, 0x0F, 0x800};
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    form = {4, 0x07, 0x10000};
  } else {
    return {};
  }
  const std::size_t length = form.length;
  char32_t code = lead & form.bits;
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < form.least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

// Characters that leave no visible mark of their own: controls, white space other than the
// plain space, zero-width characters, direction marks and fillers, variation selectors
// and tags.
bool isInvisible(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0xA0: case 0xAD: case 0x34F: case 0x61C: case 0x115F: case 0x1160: case 0x1680:
    case 0x17B4: case 0x17B5: case 0x3000: case 0x3164: case 0xFEFF: case 0xFFA0:
      return true;
    default:
      break;
  }
  const auto in = [c](char32_t first, char32_t last) { return c >= first && c <= last; };
  return in(0x180B, 0x180F) || in(0x2000, 0x200F) || in(0x2028, 0x202F) || in(0x205F, 0x206F) ||
         in(0xFE00, 0xFE0F) || in(0xFFF0, 0xFFFB) || in(0x1D173, 0x1D17A) || in(0xE0000, 0xE0FFF);
}

void appendHexByte(std::string& out, unsigned char byte) {
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// `\n`, `\r`, `\t` for those three; false for any other character.
bool appendShortEscape(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

void appendCodeEscape(std::string& out, char32_t c) {
  const bool wide = c > 0xFFFF;
  out += wide ? "\\U" : "\\u";
  for (int shift = wide ? 28 : 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

std::string visiblyQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = decodeAt(text, at);
    if (ch.length == 0) {
      out += "\\x";
      appendHexByte(out, static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (ch.code == '"' || ch.code == '\\') {
      out += '\\';
      out += static_cast<char>(ch.code);
    } else if (isInvisible(ch.code)) {
      if (!appendShortEscape(out, ch.code)) appendCodeEscape(out, ch.code);
    } else {
      out.append(text.substr(at, ch.length));
    }
    at += ch.length;
  }
  out += '"';
  return out;
}

std::string shellWord(std::string_view text) {
  bool allShow = true;
  for (std::size_t at = 0; at < text.size() && allShow;) {
    const Utf8Char ch = decodeAt(text, at);
    allShow = ch.length != 0 && !isInvisible(ch.code);
    at += ch.length;
  }
  std::string out;
  if (allShow) {
    out += '\'';
    for (char c : text) out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    out += '\'';
    return out;
  }
  out += "$'";
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char ch = decodeAt(text, at);
    const std::size_t length = ch.length == 0 ? 1 : ch.length;
    if (ch.length != 0 && (ch.code == '\'' || ch.code == '\\')) {
      out += '\\';
      out += static_cast<char>(ch.code);
    } else if (ch.length == 0 || isInvisible(ch.code)) {
      if (ch.length == 0 || !appendShortEscape(out, ch.code)) {
        // Two hex digits each, so that a digit that follows is not read into the escape.
        for (std::size_t i = 0; i < length; ++i) {
          out += "\\x";
          appendHexByte(out, static_cast<unsigned char>(text[at + i]));
        }
      }
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  out += '\'';
  return out;
}

std::string visibleLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bridge::appendLogEscaped(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace check
