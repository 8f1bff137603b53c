#include "json/record.hpp"

#include <algorithm>
#include <cstdint>


namespace json {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) { return s.compare(at, prefix.size(), prefix) == 0; }

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, folds to k
constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F, folds to s

// Where `part`, a slice of `whole`, starts in it.
std::size_t offsetIn(std::string_view whole, std::string_view part) {
  return static_cast<std::size_t>(part.data() - whole.data());
}

}  // namespace

bool equalFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    const char n = asciiLower(name[j]);
    if (asciiLower(key[i]) == n) {
      ++i;
    } else if (n == 'k' && startsWith(key, i, kKelvinSign)) {
      i += kKelvinSign.size();
    } else if (n == 's' && startsWith(key, i, kLongS)) {
      i += kLongS.size();
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == name.size();
}

Result<void> readMembers(std::string_view text, const std::vector<Member>& members, std::span<const Field> fields) {
  for (const Member& member : members) {
    const Field* target = nullptr;
    for (const Field& field : fields) {
      if (field.name == member.key) {
        target = &field;
        break;
      }
    }
    if (target == nullptr) {
      for (const Field& field : fields) {
        if (equalFold(member.key, field.name)) {
          target = &field;
          break;
        }
      }
    }
    if (target == nullptr) continue;
    if (auto read = target->read(member.value); !read) {
      ParseError error = std::move(read.error());
      error.offset += offsetIn(text, member.value);
      // A reader that named its own field under this very key has said it already.
      if (std::find(error.fields.begin(), error.fields.end(), member.key) == error.fields.end()) {
        error.fields.push_back(member.key);
      }
      return tl::make_unexpected(std::move(error));
    }
  }
  return {};
}

Result<void> readRecord(std::string_view value, std::span<const Field> fields) {
  auto members = objectMembers(value);
  if (!members) return tl::make_unexpected(std::move(members.error()));
  return readMembers(value, *members, fields);
}

Result<void> readRecord(const Document& document, std::span<const Field> fields) {
  if (document.kind == Kind::Null) return {};
  if (document.kind != Kind::Object) {
    ParseError error = ParseError::wrongKind(document.kind, Destination::Object);
    error.offset = offsetIn(document.text, document.value);
    return tl::make_unexpected(std::move(error));
  }
  return readMembers(document.text, document.members, fields);
}

FieldReader textField(std::string& field) {
  return [&field](std::string_view value) -> Result<void> {
    switch (kindOf(value)) {
      case Kind::String:
        field = decodeString(value);
        return {};
      case Kind::Null:
        return {};
      default:
        return tl::make_unexpected(ParseError::wrongKind(kindOf(value), Destination::TextField));
    }
  };
}

FieldReader rawField(std::optional<std::string_view>& field) {
  return [&field](std::string_view value) -> Result<void> {
    field = value;
    return {};
  };
}

std::map<std::string, std::string_view, std::less<>> rawTable(const std::vector<Member>& members) {
  std::map<std::string, std::string_view, std::less<>> table;
  for (const Member& member : members) table.insert_or_assign(member.key, member.value);
  return table;
}

}  // namespace json
