#include "bridge/log_line.hpp"

namespace bridge {

namespace {

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many bytes the sequence led by `byte` has; 0 for a byte that leads none.
std::size_t sequenceLength(unsigned char byte) {
  if (byte < 0x80) return 1;
  if ((byte & 0xE0) == 0xC0) return 2;
  if ((byte & 0xF0) == 0xE0) return 3;
  if ((byte & 0xF8) == 0xF0) return 4;
  return 0;
}

// Where to cut `value` at most `limit` bytes in: before the lead byte of a sequence that
// `limit` would split. Bytes that are not UTF-8 are cut where the limit falls.
std::size_t cutPoint(std::string_view value, std::size_t limit) {
  const auto byteAt = [value](std::size_t i) { return static_cast<unsigned char>(value[i]); };
  if (!isContinuationByte(byteAt(limit))) return limit;
  // A lead byte stands at most three bytes before a continuation byte of its own.
  for (std::size_t lead = limit; lead > 0 && limit - lead < 3;) {
    --lead;
    if (isContinuationByte(byteAt(lead))) continue;
    return lead + sequenceLength(byteAt(lead)) > limit ? lead : limit;
  }
  return limit;
}

}  // namespace

Excerpt excerpt(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return Excerpt{value, 0};
  const std::size_t end = cutPoint(value, limit);
  return Excerpt{value.substr(0, end), value.size() - end};
}

LogEscape logEscapeAt(std::string_view text, std::size_t at) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byteAt = [text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  const unsigned char byte = byteAt(at);
  LogEscape escape;
  const auto unicode = [&escape](unsigned code, std::size_t replaced) {
    escape.chars = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                    kHex[code & 0xF]};
    escape.size = 6;
    escape.replaced = replaced;
    return escape;
  };
  const auto shortForm = [&escape](char letter) {
    escape.chars = {'\\', letter};
    escape.size = 2;
    return escape;
  };
  if (byte == '\n') return shortForm('n');
  if (byte == '\r') return shortForm('r');
  if (byte == '\t') return shortForm('t');
  if (byte < 0x20 || byte == 0x7F) return unicode(byte, 1);
  // U+0080 to U+009F: C2 80 to C2 9F.
  const unsigned char second = byteAt(at + 1);
  if (byte == 0xC2 && second >= 0x80 && second <= 0x9F) return unicode(second, 2);
  if (byte != 0xE2) return escape;
  // U+2028 to U+202E: E2 80 A8 to E2 80 AE; U+2066 to U+2069: E2 81 A6 to E2 81 A9.
  const unsigned char third = byteAt(at + 2);
  if (second == 0x80 && third >= 0xA8 && third <= 0xAE) return unicode(0x2000u + (third - 0x80u), 3);
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return unicode(0x2040u + (third - 0x80u), 3);
  return escape;
}

// Messages carry text from outside (a host's method name, an excerpt of a bad line), so
// characters that could forge a line are written escaped: a line feed or a terminal escape
// sequence in them can neither start a line of its own nor restyle the terminal, and a
// bidirectional control cannot make the line read in another order.
std::string logLine(std::string_view message) {
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 4);
  line += kLogPrefix;
  appendLogEscaped(message, [&line](std::string_view piece) { line += piece; });
  line += '\n';
  return line;
}

}  // namespace bridge
