// Strict JSON reading: validation, slicing into raw member texts, string decoding.
//
// Raw texts are slices (std::string_view) of the text handed to the reader; the
// caller keeps that text alive for as long as it uses the slices.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "json/parse_error.hpp"

namespace json {

template <class T>
using Result = tl::expected<T, ParseError>;

/// Kind of a raw value text that the reader accepted (leading whitespace not allowed).
Kind kindOf(std::string_view value);

/// One member of an object: the key with its escapes decoded, and the raw text of its value.
struct Member {
  std::string key;
  std::string_view value;
};

/// A whole text read as one JSON value.
struct Document {
  /// The whole text that was read; offsets count from its start.
  std::string_view text;
  /// The value's text without the whitespace around it.
  std::string_view value;
  Kind kind = Kind::Null;
  /// The members of the value, in document order, when it is an object; empty otherwise.
  std::vector<Member> members;
};

/// Reads `text` as exactly one JSON value with optional space, tab, CR or LF around it.
/// RFC 8259 grammar, except that bytes that are not valid UTF-8 are accepted inside
/// strings; raw control characters below U+0020 are not. Works without recursion, so any
/// depth of nesting is read. When the value is an object, its members are sliced in the
/// same pass.
Result<Document> parse(std::string_view text);

/// The members of a raw value that the reader accepted: an object's members in document
/// order; `null` gives none; any other kind is an error naming that kind.
Result<std::vector<Member>> objectMembers(std::string_view value);

/// The elements of a raw value that the reader accepted: an array's elements; `null`
/// gives none; any other kind is an error naming that kind.
Result<std::vector<std::string_view>> arrayElements(std::string_view value);

/// Hears of one element of an array; an error it returns ends the walk with that error.
using ElementFunc = std::function<Result<void>(std::string_view element)>;

/// Calls `each` with every element of a raw value that the reader accepted, in order,
/// keeping none of them: a long array costs no memory of its own. `null` has none; any
/// other kind than an array is an error naming that kind.
Result<void> forEachElement(std::string_view value, const ElementFunc& each);

/// Decodes a raw string value (quotes included) that the reader accepted: escapes decoded,
/// surrogate pairs joined; bytes that are not valid UTF-8 and unpaired surrogate escapes
/// become U+FFFD.
std::string decodeString(std::string_view value);

}  // namespace json
