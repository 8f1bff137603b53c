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

// The first folder of PATH that holds an executable `name`.
std::optional<std::string> searchPath(std::string_view name) {
  const char* pathVariable = std::getenv("PATH");
  if (pathVariable == nullptr) return std::nullopt;
  std::string_view folders = pathVariable;
  while (true) {
    const std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (folder.empty()) folder = ".";  // an empty entry means the current folder
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return absoluteNormal(candidate);
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::string> executablePathFromArgv0(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return std::nullopt;
  const std::string_view name = argv0;
  if (name.find('/') != std::string_view::npos) return absoluteNormal(name);
  return searchPath(name);
}

}  // namespace transport
