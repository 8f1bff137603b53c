#include "check/bridge_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace check {

namespace {

// The mark's first character is kept apart from the rest, so that this program's own file,
// which holds the rest as a constant, never holds the whole mark.
constexpr char kMarkFirst = '@';
constexpr std::string_view kMarkRest = "(#)mcp-bridge ";
constexpr std::size_t kMaxVersion = 32;
// Bytes kept from one read to the next, so that a mark cut by a read's end is seen whole.
constexpr std::size_t kOverlap = 1 + kMarkRest.size() + kMaxVersion + 1;
constexpr std::size_t kChunk = 1 << 20;

bool isVersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+' || c == '~';
}

// The version after the rest of a mark that ends at `at`: version characters, then a NUL.
std::optional<std::string> versionAt(std::string_view window, std::size_t at) {
  std::size_t end = at;
  while (end < window.size() && end - at < kMaxVersion && isVersionChar(window[end])) ++end;
  if (end == at || end == window.size() || window[end] != '\0') return std::nullopt;
  return std::string(window.substr(at, end - at));
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

tl::expected<std::optional<std::string>, std::error_code> bridgeVersionIn(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::string window;
  for (bool atEnd = false; !atEnd;) {
    const std::size_t kept = window.size();
    window.resize(kept + kChunk);
    const ssize_t n = ::read(file.fd, window.data() + kept, kChunk);
    if (n < 0 && errno == EINTR) {
      window.resize(kept);
      continue;
    }
    if (n < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
    window.resize(kept + static_cast<std::size_t>(n));
    atEnd = n == 0;
    // Marks that start before `complete` are whole in the window; later ones are looked at
    // again with the next read.
    const std::size_t complete = atEnd ? window.size() : window.size() - std::min(kOverlap, window.size());
    for (std::size_t rest = window.find(kMarkRest, 1); rest != std::string::npos && rest - 1 < complete;
         rest = window.find(kMarkRest, rest + 1)) {
      if (window[rest - 1] != kMarkFirst) continue;
      if (auto version = versionAt(window, rest + kMarkRest.size())) return version;
    }
    window.erase(0, complete);
  }
  return std::optional<std::string>();
}

}  // namespace check
