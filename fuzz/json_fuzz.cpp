// Fuzzes the reader and the compactor. On every input: nothing crashes; and when the
// reader accepts it, the compacted text is read again to the same value, and compacting
// that text changes nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

/// Whether two accepted raw values mean the same: kinds, keys in order, decoded strings and
/// number spellings. An explicit stack, so deep inputs cannot overflow the call stack.
bool sameValue(std::string_view a, std::string_view b) {
  std::vector<std::pair<std::string_view, std::string_view>> todo = {{a, b}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    const json::Kind kind = json::kindOf(x);
    if (kind != json::kindOf(y)) return false;
    if (kind == json::Kind::String) {
      if (json::decodeString(x) != json::decodeString(y)) return false;
    } else if (kind == json::Kind::Array) {
      const auto xs = json::arrayElements(x).value();
      const auto ys = json::arrayElements(y).value();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) todo.emplace_back(xs[i], ys[i]);
    } else if (kind == json::Kind::Object) {
      const auto xs = json::objectMembers(x).value();
      const auto ys = json::objectMembers(y).value();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        if (xs[i].key != ys[i].key) return false;
        todo.emplace_back(xs[i].value, ys[i].value);
      }
    } else if (x != y) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string scratch;
  json::appendRaw(scratch, text);  // not a promise for unread text, but must stay in bounds
  const auto doc = json::parse(text);
  if (!doc) return 0;
  std::string once;
  json::appendRaw(once, doc->value);
  const auto again = json::parse(once);
  require(again.has_value(), "compacted text does not read back");
  std::string twice;
  json::appendRaw(twice, once);
  require(twice == once, "compacting twice changed the text");
  require(sameValue(doc->value, again->value), "compacted text reads to another value");
  return 0;
}
