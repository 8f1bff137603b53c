#include "bridge/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bridge {

namespace {

void writeFully(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void exitFatal(std::string_view message) noexcept {
  // Built without allocating (this may be the answer to running out of memory), and written
  // with one write when it fits, so that it does not interleave with other log lines.
  constexpr std::string_view kPrefix = "[mcp-bridge] ERROR: ";
  char line[1024];
  if (kPrefix.size() + message.size() + 1 <= sizeof line) {
    std::memcpy(line, kPrefix.data(), kPrefix.size());
    std::memcpy(line + kPrefix.size(), message.data(), message.size());
    line[kPrefix.size() + message.size()] = '\n';
    writeFully(std::string_view(line, kPrefix.size() + message.size() + 1));
  } else {
    writeFully(kPrefix);
    writeFully(message);
    writeFully("\n");
  }
  std::_Exit(1);
}

}  // namespace bridge
