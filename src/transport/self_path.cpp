// The program's path from argv[0], for systems that cannot tell it, and as the fallback of
// those that can.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "transport/self_path.hpp"

namespace transport {

namespace {

std::optional<std::string> absoluteNormal(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return full.lexically_normal().string();
}

}  // namespace

std::optional<std::string> findInSearchPath(std::string_view searchPath, std::string_view name) {
  if (searchPath.empty()) return std::nullopt;
  while (true) {
    const std::size_t colon = searchPath.find(':');
    std::string_view folder = searchPath.substr(0, colon);
    if (folder.empty()) folder = ".";
    const std::string candidate = (std::filesystem::path(folder) / name).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    searchPath.remove_prefix(colon + 1);
  }
}

std::optional<std::string> executablePathFromArgv0(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return std::nullopt;
  const std::string_view name = argv0;
  if (name.find('/') != std::string_view::npos) return absoluteNormal(name);
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) return std::nullopt;
  const auto found = findInSearchPath(searchPath, name);
  return found ? absoluteNormal(*found) : std::nullopt;
}

}  // namespace transport
