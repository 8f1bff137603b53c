#include "json/reader.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "scan.hpp"

namespace json {
namespace {

using detail::isSpace;

/// The kinds of the open containers, innermost last: one bit per level (set for an object),
/// so any depth fits and the first few hundred levels need no allocation.
class NestStack {
 public:
  std::size_t depth() const { return depth_; }

  void push(bool isObject) {
    const std::size_t word = depth_ / 64;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (word < small_.size()) {
      small_[word] = isObject ? (small_[word] | bit) : (small_[word] & ~bit);
    } else {
      const std::size_t i = word - small_.size();
      if (i == big_.size()) big_.push_back(0);
      big_[i] = isObject ? (big_[i] | bit) : (big_[i] & ~bit);
    }
    ++depth_;
  }

  void pop() { --depth_; }

  /// Whether the innermost open container is an object; depth() > 0.
  bool topIsObject() const {
    const std::size_t level = depth_ - 1;
    const std::size_t word = level / 64;
    const std::uint64_t w = word < small_.size() ? small_[word] : big_[word - small_.size()];
    return ((w >> (level % 64)) & 1) != 0;
  }

 private:
  std::size_t depth_ = 0;
  std::array<std::uint64_t, 4> small_{};
  std::vector<std::uint64_t> big_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// Reads one JSON value top-down without recursion: the nesting lives in a bit stack and
/// the position in a three-state loop. Optionally slices the direct children of the
/// top-level container (members of an object, elements of an array) in the same pass.
class Parser {
 public:
  Parser(std::string_view text, const ElementFunc* onElement)
      : text_(text), p_(text.data()), end_(text.data() + text.size()), onElement_(onElement) {}

  Result<Document> run();

 private:
  enum class State { Value, Key, AfterValue };

  std::size_t offset() const { return static_cast<std::size_t>(p_ - text_.data()); }

  /// Records the first error, something else expected at the current offset; every caller
  /// returns at once after it.
  bool unexpected(ErrorCode code) {
    error_ = ParseError::syntax(code, text_, offset());
    return false;
  }
  /// The recorded error as a result; the argument only lets a recording call sit inside.
  tl::unexpected<ParseError> failed(bool /*recorded*/ = false) { return tl::make_unexpected(std::move(error_)); }

  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  bool scanString();
  bool scanNumber();
  bool scanLiteral(std::string_view word, ErrorCode code);

  std::string_view text_;
  const char* p_;
  const char* end_;
  const ElementFunc* onElement_;  // hears of each element of a top-level array, if set
  ParseError error_;
};

Result<Document> Parser::run() {
  Document doc;
  NestStack stack;
  skipSpace();
  const char* const start = p_;
  const bool topObject = at('{');
  const char* childStart = p_;  // where the current direct child of the top-level value starts
  std::string_view childKey;    // and its raw key, when the top-level value is an object
  bool firstKey = true;

  State state = State::Value;
  bool finished = false;
  while (!finished) {
    switch (state) {
      case State::Value:
        // Any whitespace before the value has been skipped.
        if (stack.depth() == 1) childStart = p_;
        if (p_ == end_) return failed(unexpected(ErrorCode::ExpectedValue));
        switch (*p_) {
          case '{':
            ++p_;
            skipSpace();
            if (at('}')) {
              ++p_;
              state = State::AfterValue;
            } else {
              stack.push(true);
              firstKey = true;
              state = State::Key;
            }
            break;
          case '[':
            ++p_;
            skipSpace();
            if (at(']')) {
              ++p_;
              state = State::AfterValue;
            } else {
              stack.push(false);  // the first element follows: stay in State::Value
            }
            break;
          case '"':
            if (!scanString()) return failed();
            state = State::AfterValue;
            break;
          case 't':
            if (!scanLiteral("true", ErrorCode::ExpectedTrue)) return failed();
            state = State::AfterValue;
            break;
          case 'f':
            if (!scanLiteral("false", ErrorCode::ExpectedFalse)) return failed();
            state = State::AfterValue;
            break;
          case 'n':
            if (!scanLiteral("null", ErrorCode::ExpectedNull)) return failed();
            state = State::AfterValue;
            break;
          default:
            if (*p_ != '-' && !isDigit(*p_)) return failed(unexpected(ErrorCode::ExpectedValue));
            if (!scanNumber()) return failed();
            state = State::AfterValue;
            break;
        }
        break;

      case State::Key: {
        // After '{' or ',' with whitespace skipped.
        if (!at('"')) return failed(unexpected(firstKey ? ErrorCode::ExpectedKeyOrObjectEnd : ErrorCode::ExpectedKey));
        const char* keyStart = p_;
        if (!scanString()) return failed();
        if (stack.depth() == 1) childKey = std::string_view(keyStart, static_cast<std::size_t>(p_ - keyStart));
        skipSpace();
        if (!at(':')) return failed(unexpected(ErrorCode::ExpectedColon));
        ++p_;
        skipSpace();
        state = State::Value;
        break;
      }

      case State::AfterValue:
        if (stack.depth() == 1) {
          const std::string_view child(childStart, static_cast<std::size_t>(p_ - childStart));
          if (topObject) {
            doc.members.push_back(Member{decodeString(childKey), child});
          } else if (onElement_ != nullptr) {
            if (auto ok = (*onElement_)(child); !ok) {
              error_ = std::move(ok.error());
              return failed();
            }
          }
        }
        if (stack.depth() == 0) {
          finished = true;
          break;
        }
        skipSpace();
        if (stack.topIsObject()) {
          if (at(',')) {
            ++p_;
            skipSpace();
            firstKey = false;
            state = State::Key;
          } else if (at('}')) {
            ++p_;
            stack.pop();
          } else {
            return failed(unexpected(ErrorCode::ExpectedMemberEnd));
          }
        } else {
          if (at(',')) {
            ++p_;
            skipSpace();
            state = State::Value;
          } else if (at(']')) {
            ++p_;
            stack.pop();
          } else {
            return failed(unexpected(ErrorCode::ExpectedElementEnd));
          }
        }
        break;
    }
  }

  doc.text = text_;
  doc.value = std::string_view(start, static_cast<std::size_t>(p_ - start));
  doc.kind = kindOf(doc.value);
  skipSpace();
  if (p_ != end_) return failed(unexpected(ErrorCode::ExpectedEndOfInput));
  return doc;
}

bool Parser::scanString() {
  ++p_;  // the opening quote
  for (;;) {
    p_ = detail::findStringStop(p_, end_);
    if (p_ == end_) return unexpected(ErrorCode::ExpectedStringEnd);
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (*p_ != '\\') return unexpected(ErrorCode::UnescapedControlCharacter);
    ++p_;
    if (p_ == end_) return unexpected(ErrorCode::ExpectedEscape);
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_ || !isHex(*p_)) return unexpected(ErrorCode::ExpectedHexDigit);
        }
        break;
      default:
        return unexpected(ErrorCode::BadEscape);
    }
  }
}

bool Parser::scanNumber() {
  const auto digits = [this] {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  };
  if (at('-')) ++p_;
  if (at('0')) {
    ++p_;
    if (p_ != end_ && isDigit(*p_)) return unexpected(ErrorCode::DigitAfterLeadingZero);
  } else if (p_ != end_ && isDigit(*p_)) {
    digits();
  } else {
    return unexpected(ErrorCode::ExpectedDigit);
  }
  if (at('.')) {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return unexpected(ErrorCode::ExpectedFractionDigit);
    digits();
  }
  if (at('e') || at('E')) {
    ++p_;
    if (at('+') || at('-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return unexpected(ErrorCode::ExpectedExponentDigit);
    digits();
  }
  return true;
}

bool Parser::scanLiteral(std::string_view word, ErrorCode code) {
  for (const char w : word) {
    if (p_ == end_ || *p_ != w) return unexpected(code);
    ++p_;
  }
  return true;
}

/// Appends the UTF-8 form of a code point (at most U+10FFFF, never a surrogate).
void appendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The code unit of a `\uXXXX` escape starting at p, or -1 when p does not start one.
long readU4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  long v = 0;
  for (int i = 2; i < 6; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

/// Bytes that decodeString cannot copy as they are: escapes and non-ASCII bytes.
constexpr detail::ByteTable kDecodeStop = detail::makeTable([](std::uint8_t c) { return c == '\\' || c >= 0x80; });

const char* findDecodeStop(const char* p, const char* end) {
  return detail::findFirst(p, end, kDecodeStop, [](detail::Bytes16 v) { return (v == '\\') | (v >= 0x80); });
}

}  // namespace

Kind kindOf(std::string_view value) {
  if (value.empty()) return Kind::Null;
  switch (value.front()) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Boolean;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

Result<Document> parse(std::string_view text) { return Parser(text, nullptr).run(); }

Result<std::vector<Member>> objectMembers(std::string_view value) {
  const Kind kind = kindOf(value);
  if (kind == Kind::Null) return std::vector<Member>{};
  if (kind != Kind::Object) {
    return tl::make_unexpected(ParseError::wrongKind(kind, Destination::Object));
  }
  auto doc = parse(value);
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  return std::move(doc->members);
}

Result<std::vector<std::string_view>> arrayElements(std::string_view value) {
  const Kind kind = kindOf(value);
  if (kind == Kind::Null) return std::vector<std::string_view>{};
  if (kind != Kind::Array) {
    return tl::make_unexpected(ParseError::wrongKind(kind, Destination::Array));
  }
  std::vector<std::string_view> elements;
  const ElementFunc keep = [&elements](std::string_view element) -> Result<void> {
    elements.push_back(element);
    return {};
  };
  auto doc = Parser(value, &keep).run();
  if (!doc) return tl::make_unexpected(std::move(doc.error()));
  return elements;
}

Result<void> forEachElement(std::string_view value, const ElementFunc& each) {
  const Kind kind = kindOf(value);
  if (kind == Kind::Null) return {};
  if (kind != Kind::Array) {
    return tl::make_unexpected(ParseError::wrongKind(kind, Destination::Array));
  }
  if (auto doc = Parser(value, &each).run(); !doc) return tl::make_unexpected(std::move(doc.error()));
  return {};
}

std::string decodeString(std::string_view value) {
  std::string out;
  if (value.size() < 2) return out;
  const char* p = value.data() + 1;  // past the quotes
  const char* const end = value.data() + value.size() - 1;
  out.reserve(static_cast<std::size_t>(end - p));
  while (p != end) {
    const char* stop = findDecodeStop(p, end);
    out.append(p, static_cast<std::size_t>(stop - p));
    p = stop;
    if (p == end) break;
    if (*p != '\\') {
      const std::size_t n = detail::utf8SequenceLength(p, end);
      if (n == 0) {
        out += kReplacement;  // one U+FFFD for each byte that is not part of valid UTF-8
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    if (end - p < 2) {  // a lone backslash: not from the reader, drop it
      ++p;
      continue;
    }
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        const long unit = readU4(p - 2, end);
        if (unit < 0) break;  // not from the reader
        p += 4;
        auto cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A high surrogate joins with an immediately following low one; anything else
          // unpaired becomes U+FFFD, and the escape after it is read on its own.
          const long low = cp <= 0xDBFF ? readU4(p, end) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            p += 6;
          } else {
            out += kReplacement;
            break;
          }
        }
        appendCodePoint(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
        break;
    }
  }
  return out;
}

}  // namespace json
