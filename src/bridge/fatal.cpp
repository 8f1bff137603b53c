#include "bridge/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/log_line.hpp"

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

// The line as it is built, in a fixed buffer (this may be the answer to running out of
// memory, so nothing is allocated); written out whenever it fills, so that a line that fits
// goes out in one write and does not interleave with other log lines.
class FatalLine {
 public:
  void append(std::string_view text) noexcept {
    for (char c : text) {
      if (used_ == sizeof bytes_) flush();
      bytes_[used_++] = c;
    }
  }

  // Escaped as log lines are, so that a path or a text from outside can neither start a
  // line of its own nor restyle a terminal.
  void appendEscaped(std::string_view text) noexcept {
    appendLogEscaped(text, [this](std::string_view piece) { append(piece); });
  }

  void flush() noexcept {
    writeFully(std::string_view(bytes_, used_));
    used_ = 0;
  }

 private:
  char bytes_[1024];
  std::size_t used_ = 0;
};

}  // namespace

void exitFatal(std::string_view message) noexcept {
  FatalLine line;
  line.append("[mcp-bridge] ERROR: ");
  line.appendEscaped(message);
  line.append("\n");
  line.flush();
  std::_Exit(1);
}

}  // namespace bridge
