#include "transport/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace transport {

namespace {

void writeToStandardError(std::string_view message) noexcept {
  for (std::string_view text : {message, std::string_view("\n")}) {
    while (!text.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

std::atomic<FatalHandler> installed{nullptr};

}  // namespace

void setFatalHandler(FatalHandler handler) noexcept { installed.store(handler); }

void fatal(std::string_view message) noexcept {
  if (FatalHandler handler = installed.load()) handler(message);
  writeToStandardError(message);
  std::_Exit(1);
}

}  // namespace transport
