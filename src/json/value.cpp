#include "json/value.hpp"

#include <stdexcept>

namespace json {

Value::Value(std::int64_t n) : data_(Number{std::to_string(n)}) {}

Value& Value::operator[](std::string_view key) {
  if (isNull()) data_ = Object{};
  auto* object = std::get_if<Object>(&data_);
  // Indexing a string, number or list by key is a programming error, not bad input.
  if (object == nullptr) throw std::logic_error("json::Value: operator[] on a value that is not an object");
  auto it = object->find(key);
  if (it == object->end()) it = object->emplace(std::string(key), Value{}).first;
  return it->second;
}

}  // namespace json
