#include "json/parse_error.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace json {

namespace {

std::string_view expectation(ErrorCode code) {
  switch (code) {
    case ErrorCode::ExpectedValue: return "a value";
    case ErrorCode::ExpectedKey: return "a string key";
    case ErrorCode::ExpectedKeyOrObjectEnd: return "a string key or '}'";
    case ErrorCode::ExpectedColon: return "':' after an object key";
    case ErrorCode::ExpectedMemberEnd: return "',' or '}' after an object member";
    case ErrorCode::ExpectedElementEnd: return "',' or ']' after an array element";
    case ErrorCode::ExpectedEndOfInput: return "the end of input after the value";
    case ErrorCode::ExpectedStringEnd: return "'\"' to close the string";
    case ErrorCode::UnescapedControlCharacter: return "control characters in a string to be escaped";
    case ErrorCode::ExpectedEscape: return "an escape character";
    case ErrorCode::BadEscape: return "an escape character: one of \" \\ / b f n r t u";
    case ErrorCode::ExpectedHexDigit: return "a hex digit in a \\u escape";
    case ErrorCode::DigitAfterLeadingZero: return "no more digits after a leading zero";
    case ErrorCode::ExpectedDigit: return "a digit";
    case ErrorCode::ExpectedFractionDigit: return "a digit after the decimal point";
    case ErrorCode::ExpectedExponentDigit: return "a digit in the exponent";
    case ErrorCode::ExpectedTrue: return "'true'";
    case ErrorCode::ExpectedFalse: return "'false'";
    case ErrorCode::ExpectedNull: return "'null'";
    case ErrorCode::WrongKind: break;
  }
  return "";
}

std::string_view destinationName(Destination destination) {
  switch (destination) {
    case Destination::Object: return "into an object";
    case Destination::Array: return "into an array";
    case Destination::TextField: return "into text field";
    case Destination::ListField: return "into list field";
    case Destination::MessageObject: return "as a message object";
  }
  return "";
}

// How the byte found at an offset reads in an error text.
std::string describeFound(int found) {
  if (found < 0) return "end of input";
  if (found < 0x20) return fmt::format("control character U+{:04X}", found);
  if (found < 0x7F) return fmt::format("character '{}'", static_cast<char>(found));
  return fmt::format("byte 0x{:02x}", found);
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

ParseError ParseError::syntax(ErrorCode code, std::string_view text, std::size_t offset) {
  ParseError error;
  error.code = code;
  error.offset = offset;
  error.found = offset < text.size() ? static_cast<int>(static_cast<unsigned char>(text[offset])) : -1;
  return error;
}

ParseError ParseError::wrongKind(Kind kind, Destination destination) {
  ParseError error;
  error.code = ErrorCode::WrongKind;
  error.kind = kind;
  error.destination = destination;
  return error;
}

std::string ParseError::message() const {
  if (code != ErrorCode::WrongKind) {
    return fmt::format("unexpected {} at offset {}, expected {}", describeFound(found), offset, expectation(code));
  }
  return problem();
}

std::string ParseError::problem() const {
  if (code != ErrorCode::WrongKind) return fmt::format("unexpected {}, expected {}", describeFound(found), expectation(code));
  std::string text = fmt::format("cannot read {} {}", kindName(kind), destinationName(destination));
  // A field destination is named right after its own words; every outer key follows as
  // the place the value was in.
  const bool namesItsField = destination == Destination::TextField || destination == Destination::ListField;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    text += i == 0 && namesItsField ? " " : " in field ";
    appendString(text, fields[i]);
  }
  return text;
}

}  // namespace json
