#include "json/record.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace json {
namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) { return s.compare(at, prefix.size(), prefix) == 0; }

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A, folds to k
constexpr std::string_view kLongS = "\xC5\xBF";           // U+017F, folds to s

ParseError wrongKind(std::string_view value, std::string_view target) {
  return ParseError{fmt::format("cannot read {} into {}", kindName(kindOf(value)), target), 0};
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

Result<void> readMembers(const std::vector<Member>& members, std::span<const Field> fields) {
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
      // Name the key: right after a message that ends in "field", else as its place; not
      // again when the reader has already named it.
      ParseError error = std::move(read.error());
      std::string key;
      appendString(key, member.key);
      if (error.message.find(key) == std::string::npos) {
        error.message += std::string_view(error.message).ends_with(" field") ? " " : " in field ";
        error.message += key;
      }
      return tl::make_unexpected(std::move(error));
    }
  }
  return {};
}

Result<void> readRecord(std::string_view value, std::span<const Field> fields) {
  auto members = objectMembers(value);
  if (!members) return tl::make_unexpected(std::move(members.error()));
  return readMembers(*members, fields);
}

Result<void> readRecord(const Document& document, std::span<const Field> fields) {
  if (document.kind == Kind::Null) return {};
  if (document.kind != Kind::Object) return tl::make_unexpected(wrongKind(document.value, "an object"));
  return readMembers(document.members, fields);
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
        return tl::make_unexpected(wrongKind(value, "text field"));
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
