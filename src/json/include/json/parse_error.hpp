// What the JSON layer reports when a text is not what was wanted: a code and a byte offset,
// with the few facts its message needs. The text is only built when someone asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

/// The kind of a JSON value, told by its first byte.
enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

/// "null", "boolean", "number", "string", "array" or "object".
std::string_view kindName(Kind kind);

/// What was wrong. Every code but WrongKind is a syntax error: something else was expected
/// at the offset.
enum class ErrorCode : std::uint8_t {
  ExpectedValue,
  ExpectedKey,
  ExpectedKeyOrObjectEnd,
  ExpectedColon,
  ExpectedMemberEnd,
  ExpectedElementEnd,
  ExpectedEndOfInput,
  ExpectedStringEnd,
  UnescapedControlCharacter,
  ExpectedEscape,
  BadEscape,
  ExpectedHexDigit,
  DigitAfterLeadingZero,
  ExpectedDigit,
  ExpectedFractionDigit,
  ExpectedExponentDigit,
  ExpectedTrue,
  ExpectedFalse,
  ExpectedNull,
  /// A well-formed value of a kind its destination cannot take.
  WrongKind,
};

/// Where a value of the wrong kind was to go.
enum class Destination : std::uint8_t { Object, Array, TextField, ListField, MessageObject };

/// Why a text is not what the reader wanted, and where.
struct ParseError {
  /// What was wrong.
  ErrorCode code = ErrorCode::ExpectedValue;
  /// Byte offset into the text given to the reader (for records: to the outermost record).
  std::size_t offset = 0;
  /// Syntax errors: the byte found at the offset, or -1 at the end of input.
  int found = -1;
  /// WrongKind: the kind found, and where it was to go.
  Kind kind = Kind::Null;
  /// WrongKind: where the value was to go.
  Destination destination = Destination::Object;
  /// The keys of the fields that lead to the value, innermost first.
  std::vector<std::string> fields;

  /// A syntax error: `code` at `offset` of `text`.
  static ParseError syntax(ErrorCode code, std::string_view text, std::size_t offset);
  /// A value of kind `kind` that cannot go to `destination`.
  static ParseError wrongKind(Kind kind, Destination destination);

  /// The text: "unexpected <found> at offset N, expected <what>" for syntax errors,
  /// "cannot read <kind> into <destination>" with the field keys for the others.
  std::string message() const;
  /// The message without the offset, for a reader that shows the place its own way (as a
  /// line and a column, say).
  std::string problem() const;
};

}  // namespace json
