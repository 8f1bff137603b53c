// macOS: dyld names the program's file as it was started, symbolic links kept, so that a
// program started through Homebrew's bin/ names its siblings there and not in a versioned
// folder that the next upgrade removes.
#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>

#include "transport/self_path.hpp"

namespace transport {

std::optional<std::string> executablePath(const char* argv0) {
  std::uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);  // fails, and says how much room it needs
  std::string buffer(size, '\0');
  if (size > 0 && _NSGetExecutablePath(buffer.data(), &size) == 0) {
    if (const std::size_t end = buffer.find('\0'); end != std::string::npos) buffer.resize(end);
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(buffer, ec);
    if (!ec) return full.lexically_normal().string();
  }
  return executablePathFromArgv0(argv0);
}

}  // namespace transport
