#include "json/raw_json.hpp"

#include "scan.hpp"

namespace json {

std::string_view trimJsonSpace(std::string_view text) {
  while (!text.empty() && detail::isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && detail::isSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace json
