#include "transport/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace transport {

namespace {

// Gives up at the first error: a process on its way out does not wait for a reader.
void writeToStandardError(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::atomic<FatalHandler> installed{nullptr};

}  // namespace

void FatalLine::append(std::string_view text) noexcept {
  for (char c : text) {
    if (used_ == sizeof bytes_) flush();
    bytes_[used_++] = c;
  }
}

void FatalLine::flush() noexcept {
  writeToStandardError(std::string_view(bytes_, used_));
  used_ = 0;
}

void FatalLine::writeAndExit() noexcept {
  flush();
  std::_Exit(1);
}

void setFatalHandler(FatalHandler handler) noexcept { installed.store(handler); }

void fatal(std::string_view message) noexcept {
  if (FatalHandler handler = installed.load()) handler(message);
  FatalLine line;
  line.append(message);
  line.append("\n");
  line.writeAndExit();
}

}  // namespace transport
