#include "token_forms.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace testsupport {

namespace {

void appendHex(std::string& out, const char* prefix, unsigned value, int digits, bool upper) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, upper ? "%s%0*X" : "%s%0*x", prefix, digits, value);
  out += buffer;
}

}  // namespace

std::string jsonEscaped(std::string_view text, UnicodeEscapes escapes, bool upperCaseHex) {
  std::string out;
  const auto unit = [&](std::uint32_t u) { appendHex(out, "\\u", u, 4, upperCaseHex); };
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? lead : lead & (0x7Fu >> n);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    i += n;
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else if (escapes == UnicodeEscapes::everyCharacter || cp >= 0x80 || cp < 0x20) {
      unit(cp);
    } else if (cp == '"' || cp == '\\' || cp == '/') {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out += static_cast<char>(cp);
    }
  }
  return out;
}

std::string percentEncoded(std::string_view text, bool upperCaseHex) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      appendHex(out, "%", b, 2, upperCaseHex);
    }
  }
  return out;
}

}  // namespace testsupport
