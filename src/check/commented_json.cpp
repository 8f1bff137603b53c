#include "check/commented_json.hpp"

#include <algorithm>

namespace check {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The offset just past the string that opens at `at`, or the end of the text.
std::size_t skipString(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

void blank(std::string& text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] != '\n') text[i] = ' ';
  }
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void blankComments(std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      i = skipString(text, i);
      continue;
    }
    if (text[i] != '/' || i + 1 == text.size()) {
      ++i;
      continue;
    }
    if (text[i + 1] == '/') {
      const std::size_t end = std::min(text.find('\n', i), text.size());
      blank(text, i, end);
      i = end;
    } else if (text[i + 1] == '*') {
      const std::size_t close = text.find("*/", i + 2);
      if (close == std::string::npos) return;  // unterminated: the reader points at it
      blank(text, i, close + 2);
      i = close + 2;
    } else {
      ++i;
    }
  }
}

// Runs after blankComments, so that only JSON white space can stand between a comma and
// the bracket that makes it a trailing one.
void blankTrailingCommas(std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      i = skipString(text, i);
      continue;
    }
    if (text[i] == ',') {
      std::size_t next = i + 1;
      while (next < text.size() && isJsonSpace(text[next])) ++next;
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) text[i] = ' ';
    }
    ++i;
  }
}

}  // namespace

std::string blankCommentsAndTrailingCommas(std::string_view text) {
  std::string plain(text);
  if (plain.starts_with(kByteOrderMark)) blank(plain, 0, kByteOrderMark.size());
  blankComments(plain);
  blankTrailingCommas(plain);
  return plain;
}

std::optional<LenientSpot> firstLenientSpot(std::string_view text, std::string_view plain) {
  const std::size_t size = std::min(text.size(), plain.size());
  for (std::size_t at = 0; at < size; ++at) {
    if (text[at] == plain[at]) continue;
    if (at == 0 && text.starts_with(kByteOrderMark)) return LenientSpot{LenientKind::byteOrderMark, 0};
    return LenientSpot{text[at] == ',' ? LenientKind::trailingComma : LenientKind::comment, at};
  }
  return std::nullopt;
}

std::string_view lenientName(LenientKind kind) {
  switch (kind) {
    case LenientKind::comment: return "a comment";
    case LenientKind::trailingComma: return "a trailing comma";
    case LenientKind::byteOrderMark: return "a byte-order mark";
  }
  return "a comment";
}

TextPosition positionAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  TextPosition position;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++position.line;
      position.column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // not a continuation byte
      ++position.column;
    }
  }
  return position;
}

}  // namespace check
