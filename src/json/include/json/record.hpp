// Reading JSON objects into records.
//
// Each key, in document order, fills the field of the same name or, failing that, the
// field whose name is equal under Unicode simple case folding; later keys overwrite earlier
// ones; unknown keys are ignored; a value of the wrong kind fails the whole record.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace json {

/// Reads one raw member value into a field. Returns an error for a value of the wrong kind,
/// with its offset counted from the start of that value.
using FieldReader = std::function<Result<void>(std::string_view value)>;

/// A record field: its JSON key and how to read a value into it.
struct Field {
  std::string_view name;
  FieldReader read;
};

/// True when `key` equals `name` under Unicode simple case folding. `name` is ASCII; the
/// key may hold U+212A KELVIN SIGN (folds to k) and U+017F LATIN SMALL LETTER LONG S (s).
bool equalFold(std::string_view key, std::string_view name);

/// Reads the members of an object into the fields; see the file comment for the rules.
/// `text` is what the members were sliced from: an error's offset counts from its start, and
/// names the key of every field it happened in, innermost first.
Result<void> readMembers(std::string_view text, const std::vector<Member>& members, std::span<const Field> fields);

/// Reads a raw value into the fields: `null` leaves them all as they are, an object is read
/// by readMembers, any other kind is an error.
Result<void> readRecord(std::string_view value, std::span<const Field> fields);

/// Reads a document that the reader has already sliced, without reading it again: `null`
/// leaves the fields as they are, an object is read by readMembers, any other kind is an error.
Result<void> readRecord(const Document& document, std::span<const Field> fields);

/// A text field: a string is decoded into it; `null` leaves it as it was.
FieldReader textField(std::string& field);

/// A raw field: keeps the exact text of any value, `null` included.
FieldReader rawField(std::optional<std::string_view>& field);

/// A table from exact key to raw value text, of a top-level object's members; a later
/// duplicate key wins.
std::map<std::string, std::string_view, std::less<>> rawTable(const std::vector<Member>& members);

}  // namespace json
