#include "bridge/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace bridge {

namespace {

// The characters of the Unicode White_Space property, as UTF-8. U+FEFF (the byte-order
// mark) is not among them.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",                                   // U+0085
    "\xC2\xA0",                                   // U+00A0
    "\xE1\x9A\x80",                               // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                               // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",               // U+2028, U+2029
    "\xE2\x80\xAF",                               // U+202F
    "\xE2\x81\x9F",                               // U+205F
    "\xE3\x80\x80",                               // U+3000
};

std::size_t whiteSpacePrefix(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t whiteSpaceSuffix(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

// A failed system call on a file, with its errno kept for the caller to look at.
struct FileError {
  std::string message;
  int errnoValue = 0;
};

FileError systemError(std::string_view op, const std::string& path, int err) {
  return FileError{fmt::format("{} {}: {}", op, path, std::strerror(err)), err};
}

tl::expected<std::string, FileError> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(systemError("open", path, errno));
  std::string content;
  std::array<char, 4096> chunk{};
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return tl::unexpected(systemError("read", path, err));
    }
    if (n == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  while (std::size_t n = whiteSpacePrefix(text)) text.remove_prefix(n);
  while (std::size_t n = whiteSpaceSuffix(text)) text.remove_suffix(n);
  return text;
}

tl::expected<std::string, Error> readTokenFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) {
    if (content.error().errnoValue == ENOENT) return tl::unexpected(Error{fmt::format("Token file not found: {}", path)});
    return tl::unexpected(Error{std::move(content.error().message)});
  }
  std::string_view token = trimUnicodeSpace(*content);
  if (token.empty()) return tl::unexpected(Error{"Token file is empty"});
  return std::string(token);
}

tl::expected<Config, Error> loadConfigFromEnv(const EnvLookup& lookup) {
  Config config;
  config.socketPath = lookup("VELMARIN_SOCKET_PATH");
  if (config.socketPath.empty()) return tl::unexpected(Error{"VELMARIN_SOCKET_PATH environment variable is required"});
  config.tokenPath = lookup("VELMARIN_TOKEN_PATH");
  if (config.tokenPath.empty()) return tl::unexpected(Error{"VELMARIN_TOKEN_PATH environment variable is required"});
  // The token is checked now so that a bad file stops the start; requests read it afresh.
  if (auto token = readTokenFile(config.tokenPath); !token) return tl::unexpected(token.error());
  return config;
}

tl::expected<Config, Error> loadConfig() {
  return loadConfigFromEnv([](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  });
}

}  // namespace bridge
