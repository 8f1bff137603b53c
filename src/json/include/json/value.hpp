// Dynamic JSON values, for the results the bridge builds itself.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

/// A dynamic JSON value. Objects keep their keys in ascending byte order, so whatever the
/// order of building, they are written sorted.
class Value {
 public:
  using Object = std::map<std::string, Value, std::less<>>;
  using Array = std::vector<Value>;
  /// A number kept as its written form, e.g. "-32601" or "1.50".
  struct Number {
    std::string text;
  };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::int64_t n);
  Value(int n) : Value(static_cast<std::int64_t>(n)) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(Array a) : data_(std::move(a)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(data_); }
  const auto& data() const { return data_; }
  auto& data() { return data_; }

  /// The member `key` of an object, created null when missing. Makes a null value an object.
  Value& operator[](std::string_view key);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

}  // namespace json
