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

// Messages carry text from outside (a host's method name, an excerpt of a bad line), so
// control characters are written escaped: a line feed or a terminal escape sequence in them
// can neither start a line of its own nor restyle the terminal.
std::string logLine(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  line.reserve(kLogPrefix.size() + message.size() + 4);
  line += kLogPrefix;
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += "\\u00";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    }
  }
  line += '\n';
  return line;
}

}  // namespace bridge
