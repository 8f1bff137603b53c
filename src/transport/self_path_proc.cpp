// Linux: the kernel names the program's file at /proc/self/exe (symbolic links resolved).
#include <unistd.h>

#include <array>

#include "transport/self_path.hpp"

namespace transport {

std::optional<std::string> executablePath(const char* argv0) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n > 0 && static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
  return executablePathFromArgv0(argv0);  // /proc not mounted, say
}

}  // namespace transport
