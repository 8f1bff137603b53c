#include "process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testsupport {

std::optional<std::string> findInProcessMemory(pid_t pid, std::string_view needle) {
#if !defined(__linux__)
  (void)pid;
  (void)needle;
  return std::nullopt;
#else
  const std::string proc = "/proc/" + std::to_string(pid);
  int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::ifstream maps(proc + "/maps");
  std::string found;
  std::vector<char> chunk(1 << 20);
  for (std::string line; found.empty() && std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const auto dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Regions of a gigabyte and more are only a sanitizer's shadow reservations.
    if (perms[0] != 'r' || end - begin >= (1ull << 30)) continue;
    // Chunks overlap by the needle's length less one, so no occurrence falls between two.
    for (std::uint64_t at = begin; found.empty() && at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
      const ssize_t n = ::pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;  // e.g. [vvar]
      const std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
      if (auto hit = bytes.find(needle); hit != std::string_view::npos) {
        std::ostringstream where;
        where << "0x" << std::hex << at + hit << " in " << line;
        found = where.str();
      }
      if (static_cast<std::size_t>(n) < needle.size() || at + static_cast<std::uint64_t>(n) >= end) break;
      at += static_cast<std::uint64_t>(n) - (needle.size() - 1);
    }
  }
  ::close(mem);
  return found;
#endif
}

std::optional<std::string> findStayingInProcessMemory(pid_t pid, std::string_view needle,
                                                      std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::optional<std::string> found = findInProcessMemory(pid, needle);
  while (found && !found->empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    found = findInProcessMemory(pid, needle);
  }
  return found;
}

}  // namespace testsupport
