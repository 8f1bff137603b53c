#include "check/bridge_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "transport/error.hpp"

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

tl::expected<BridgeMark, MarkError> bridgeMarkIn(const std::string& path, std::size_t bound) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return tl::unexpected(MarkError{MarkFailure::open, transport::lastSystemError()});
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return tl::unexpected(MarkError{MarkFailure::read, transport::lastSystemError()});
  if (!S_ISREG(info.st_mode)) return tl::unexpected(MarkError{MarkFailure::notRegularFile, {}});
  BridgeMark found;
  // One buffer for the whole file: the bytes kept from the last read, then the next read.
  std::unique_ptr<char[]> buffer(new char[kOverlap + kChunk]);
  std::size_t kept = 0;
  std::size_t total = 0;
  for (;;) {
    const std::size_t want = std::min(kChunk, bound - total);
    const ssize_t n = want == 0 ? 0 : ::read(file.fd, buffer.get() + kept, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(MarkError{MarkFailure::read, transport::lastSystemError()});
    if (total == 0 && n >= 2 && buffer[0] == '#' && buffer[1] == '!') found.script = true;
    total += static_cast<std::size_t>(n);
    const bool atEnd = n == 0;
    const std::string_view window(buffer.get(), kept + static_cast<std::size_t>(n));
    // Marks that start before `complete` are whole in the window; later ones are looked at
    // again with the next read. Their first character is rare in a program's file.
    const std::size_t complete = atEnd ? window.size() : window.size() - std::min(kOverlap, window.size());
    for (std::size_t at = window.find(kMarkFirst); at < complete; at = window.find(kMarkFirst, at + 1)) {
      if (window.substr(at + 1, kMarkRest.size()) != kMarkRest) continue;
      if (auto version = versionAt(window, at + 1 + kMarkRest.size())) {
        found.version = std::move(version);
        return found;
      }
    }
    if (atEnd) {
      found.beyondBound = total == bound && static_cast<std::uintmax_t>(info.st_size) > bound;
      return found;
    }
    kept = window.size() - complete;
    std::memmove(buffer.get(), buffer.get() + complete, kept);
  }
}

}  // namespace check
