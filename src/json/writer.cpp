#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "scan.hpp"

namespace json {
namespace {

/// How each character below U+0020 is written: the five short escapes, the rest as \u00XX
/// with lower-case hex digits.
constexpr std::array<std::string_view, 32> kControlEscapes = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
};

/// `<`, `>` and `&` are escaped so that the text can sit inside HTML unharmed.
std::string_view htmlEscape(char c) {
  switch (c) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    default:
      return "\\u0026";
  }
}

/// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR (E2 80 A8 / E2 80 A9) end lines in
/// JavaScript; returns their escape when one starts at p, else an empty view.
std::string_view lineSeparatorEscape(const char* p, const char* end) {
  if (end - p < 3 || static_cast<std::uint8_t>(p[0]) != 0xE2 || static_cast<std::uint8_t>(p[1]) != 0x80) return {};
  switch (static_cast<std::uint8_t>(p[2])) {
    case 0xA8:
      return "\\u2028";
    case 0xA9:
      return "\\u2029";
    default:
      return {};
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // first byte not yet copied
  const auto flush = [&] { out.append(run, static_cast<std::size_t>(p - run)); };
  out += '"';
  for (;;) {
    p = detail::findEscapeStop(p, end);
    if (p == end) break;
    const auto c = static_cast<std::uint8_t>(*p);
    if (c < 0x80) {
      flush();
      if (c < 0x20) {
        out += kControlEscapes[c];
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        out += htmlEscape(static_cast<char>(c));
      }
      run = ++p;
      continue;
    }
    const std::size_t n = detail::utf8SequenceLength(p, end);
    if (n == 0) {
      flush();
      out += "\\ufffd";  // one for each byte that is not part of a valid sequence
      run = ++p;
      continue;
    }
    if (const auto esc = lineSeparatorEscape(p, end); !esc.empty()) {
      flush();
      out += esc;
      run = p += 3;
      continue;
    }
    p += n;
  }
  flush();
  out += '"';
}

std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p < end;) {
    if (static_cast<std::uint8_t>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = detail::utf8SequenceLength(p, end);
    if (n == 0) return static_cast<std::size_t>(p - begin);
    p += n;
  }
  return std::nullopt;
}

namespace {

/// The compactor writes straight into its output through a pointer: 16 bytes at a time,
/// stored before it knows how many of them it keeps, so the output always has room for the
/// rest of the input, one more 16-byte store and one escape. The write pointer is a local
/// of the caller (a member would be reloaded after every byte written through a char
/// pointer, which may alias it).
constexpr std::size_t kRawMargin = 16 + 8;  // one 16-byte store and one escape

/// The room promise for `inputSize` bytes: some slack for escapes, so that text with few of
/// them never needs more.
constexpr std::size_t rawRoom(std::size_t inputSize) { return inputSize + inputSize / 16 + kRawMargin; }

/// Output to the end of a string, which grows as escapes need.
class RawOutput {
 public:
  /// Makes room for `inputSize` bytes and returns where the first one goes.
  RawOutput(std::string& out, std::size_t inputSize) : out_(out), base_(out.size()) {
    out_.resize(base_ + rawRoom(inputSize));
  }

  char* begin() { return out_.data() + base_; }

  /// Keeps the room promise for `rest` more input bytes once an escape has made the output
  /// grow faster than the input shrinks; returns the write pointer, which may have moved.
  char* roomFor(char* w, std::size_t rest) {
    const std::size_t used = static_cast<std::size_t>(w - out_.data());
    if (out_.size() - used >= rest + kRawMargin) return w;
    out_.resize(std::max(out_.size() + out_.size() / 2, used + rest + rest / 8 + kRawMargin));
    return out_.data() + used;
  }

  void finish(const char* w) { out_.resize(static_cast<std::size_t>(w - out_.data())); }

 private:
  std::string& out_;
  std::size_t base_;
};

/// Output to memory of a fixed size, never cleared first; null from roomFor when the
/// escapes need more than there is.
class FixedRawOutput {
 public:
  FixedRawOutput(char* out, std::size_t room) : begin_(out), end_(out + room) {}

  char* begin() { return begin_; }
  char* roomFor(char* w, std::size_t rest) {
    return static_cast<std::size_t>(end_ - w) >= rest + kRawMargin ? w : nullptr;
  }
  void finish(const char* w) { written_ = static_cast<std::size_t>(w - begin_); }
  std::size_t written() const { return written_; }

 private:
  char* begin_;
  char* end_;
  std::size_t written_ = 0;
};

char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

/// The compaction of a non-empty `raw` into `o`; false when `o` ran out of room.
template <class Output>
bool compactRaw(Output& o, std::string_view raw) {
  char* w = o.begin();
  const char* p = raw.data();
  const char* const end = p + raw.size();
  bool inString = false;
  while (p != end) {
    if (!inString) {
      // Copy up to the next byte <= 0x22: whitespace to drop, or a quote.
      std::size_t i = 16;
      while (end - p >= 16) {
        const detail::Bytes16 v = detail::load16(p);
        detail::store16(w, v);
        i = detail::firstLane(detail::compactStopMask(v));
        p += i;
        w += i;
        if (i != 16) break;
      }
      if (i == 16) {
        while (p != end && !detail::kCompactStop[static_cast<std::uint8_t>(*p)]) *w++ = *p++;
        if (p == end) break;
      }
      const char c = *p++;
      if (c == '"') {
        *w++ = c;
        inString = true;
      } else if (!detail::isSpace(c)) {
        *w++ = c;  // not in accepted text; kept so that nothing is lost
      }
      continue;
    }

    // Inside a string: copy up to the next byte that may need a look.
    std::size_t i = 16;
    while (end - p >= 18) {
      const detail::Bytes16 v = detail::load16(p);
      detail::store16(w, v);
      i = detail::firstLane(detail::compactStringStopMask(v, detail::load16(p + 2)));
      p += i;
      w += i;
      if (i != 16) break;
    }
    if (i == 16) {
      while (p != end && !detail::kCompactStringStop[static_cast<std::uint8_t>(*p)]) *w++ = *p++;
      if (p == end) break;
    }
    const char c = *p;
    if (c == '"') {
      *w++ = *p++;
      inString = false;
    } else if (c == '\\') {  // an escape is kept as written; its next byte is not a stop
      *w++ = *p++;
      if (p != end) *w++ = *p++;
    } else if (c == '<' || c == '>' || c == '&') {
      ++p;
      w = o.roomFor(w, static_cast<std::size_t>(end - p));
      if (w == nullptr) return false;
      w = put(w, htmlEscape(c));
    } else if (const auto esc = lineSeparatorEscape(p, end); !esc.empty()) {
      p += 3;
      w = o.roomFor(w, static_cast<std::size_t>(end - p));
      if (w == nullptr) return false;
      w = put(w, esc);
    } else {
      *w++ = *p++;  // another character that starts with 0xE2
    }
  }
  o.finish(w);
  return true;
}

}  // namespace

void appendRaw(std::string& out, std::string_view raw) {
  if (raw.empty()) {
    out += "null";
    return;
  }
  RawOutput o(out, raw.size());
  compactRaw(o, raw);
}

std::size_t rawRoomFor(std::size_t rawSize) { return rawSize + kRawMargin; }

std::optional<std::size_t> writeRaw(char* out, std::size_t room, std::string_view raw) {
  if (raw.empty()) {
    if (room < 4) return std::nullopt;
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (room < rawRoomFor(raw.size())) return std::nullopt;
  FixedRawOutput o(out, room);
  if (!compactRaw(o, raw)) return std::nullopt;
  return o.written();
}

void appendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Value::Number>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, v);
        } else if constexpr (std::is_same_v<T, Value::Array>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            appendValue(out, v[i]);
          }
          out += ']';
        } else {
          static_assert(std::is_same_v<T, Value::Object>);
          out += '{';
          bool first = true;
          for (const auto& [key, member] : v) {  // std::map: ascending byte order of keys
            if (!first) out += ',';
            first = false;
            appendString(out, key);
            out += ':';
            appendValue(out, member);
          }
          out += '}';
        }
      },
      value.data());
}

std::string toString(const Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace json
