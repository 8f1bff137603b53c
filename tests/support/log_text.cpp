#include "log_text.hpp"

#include <sys/utsname.h>

#include <cctype>
#include <string_view>

namespace testsupport {

namespace {

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The length of "<digits>.<digit>ms" at the start of `text`, or 0.
std::size_t durationLength(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == 0 || text.substr(i, 1) != "." || i + 1 >= text.size() || !isDigit(text[i + 1])) return 0;
  i += 2;
  return text.substr(i, 2) == "ms" ? i + 2 : 0;
}

}  // namespace

std::string maskDurations(std::string line) {
  constexpr std::string_view kKey = "duration=";
  for (std::size_t at = line.find(kKey); at != std::string::npos; at = line.find(kKey, at + 1)) {
    const std::size_t start = at + kKey.size();
    if (const std::size_t n = durationLength(std::string_view(line).substr(start)); n > 0) line.replace(start, n, "?ms");
  }
  return line;
}

std::string platformName() {
  utsname system{};
  if (::uname(&system) != 0) return "?";
  return std::string(system.sysname) + " " + system.machine;
}

}  // namespace testsupport
