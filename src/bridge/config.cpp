#include "bridge/config.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "transport/secret_file.hpp"

namespace bridge {

using transport::SecretFile;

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

// Byte by byte rather than with memcmp, which loads whole vector registers around the
// token: the registers of the thread that checks the token at start pass to every thread
// it starts later, and a thread's first call through a lazy binding stub saves them all on
// its stack, where the token would stay for the life of the process.
bool sameBytes(std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::size_t whiteSpacePrefix(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.size() >= ws.size() && sameBytes(text.substr(0, ws.size()), ws)) return ws.size();
  }
  return 0;
}

std::size_t whiteSpaceSuffix(std::string_view text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.size() >= ws.size() && sameBytes(text.substr(text.size() - ws.size()), ws)) return ws.size();
  }
  return 0;
}

// Why the token file gives no content: what kind of problem, its text, and the system's
// error when a call failed.
struct FileError {
  ErrorKind kind;
  std::string message;
  std::error_code cause = {};
};

// A failed system call on the file; the system's own words for it are kept.
FileError systemError(std::string_view op, const std::string& path, std::error_code err) {
  return FileError{tokenFileErrorKind(err.value()), fmt::format("{} {}: {}", op, path, std::strerror(err.value())), err};
}

// What each reason the file gave no content means for a token file.
FileError tokenFileError(const transport::SecretFileError& failure, const std::string& path) {
  using Reason = transport::SecretFileError::Reason;
  switch (failure.reason) {
    case Reason::callFailed:
      return systemError(failure.call, path, failure.error);
    case Reason::directory:  // the system's own word for it
      return systemError("read", path, std::make_error_code(std::errc::is_a_directory));
    case Reason::notRegularFile:
      return FileError{ErrorKind::tokenNotRegularFile, fmt::format("Token file {} is not a regular file", path)};
    case Reason::tooLarge:
      break;
  }
  return FileError{ErrorKind::tokenTooLarge,
                   fmt::format("Token file {} is larger than {} bytes", path, kMaxTokenFileSize)};
}

// The token in the file at `path`, as a view into `content`.
tl::expected<std::string_view, Error> tokenIn(const std::string& path, SecretFile& content) {
  if (auto read = content.read(path); !read) {
    FileError failure = tokenFileError(read.error(), path);
    if (failure.kind == ErrorKind::tokenMissing) {
      return tl::unexpected(
          Error{ErrorKind::tokenMissing, fmt::format("Token file not found: {}", path), failure.cause});
    }
    return tl::unexpected(Error{failure.kind, std::move(failure.message), failure.cause});
  }
  std::string_view token = trimUnicodeSpace(content.text());
  if (token.empty()) return tl::unexpected(Error{ErrorKind::tokenEmpty, "Token file is empty"});
  // A request line is JSON, which carries UTF-8 text only: any other byte would reach the
  // app as U+FFFD, a token the app never issued. The offset says where to look; the bytes
  // themselves are the secret's and are not shown.
  if (auto invalid = json::firstInvalidUtf8(token)) {
    const auto offset = static_cast<std::size_t>(token.data() - content.text().data()) + *invalid;
    Error error{ErrorKind::tokenNotText,
                fmt::format("Token file {} is not UTF-8 text: the byte at offset {} is not valid UTF-8", path, offset)};
    error.offset = offset;
    return tl::unexpected(std::move(error));
  }
  return token;
}

}  // namespace

ErrorKind tokenFileErrorKind(int err) {
  if (err == ENOENT) return ErrorKind::tokenMissing;
  if (err == EISDIR || err == ENXIO || err == EOPNOTSUPP) return ErrorKind::tokenNotRegularFile;
  return ErrorKind::tokenUnreadable;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  while (std::size_t n = whiteSpacePrefix(text)) text.remove_prefix(n);
  while (std::size_t n = whiteSpaceSuffix(text)) text.remove_suffix(n);
  return text;
}

tl::expected<std::string, Error> readTokenFile(const std::string& path) {
  SecretFile content(kMaxTokenFileSize);
  auto token = tokenIn(path, content);
  if (!token) return tl::unexpected(std::move(token.error()));
  return std::string(*token);
}

tl::expected<Config, Error> loadConfigFromEnv(const EnvLookup& lookup) {
  Config config;
  config.socketPath = lookup("VELMARIN_SOCKET_PATH");
  if (config.socketPath.empty()) {
    return tl::unexpected(Error{ErrorKind::variableMissing, "VELMARIN_SOCKET_PATH environment variable is required"});
  }
  config.tokenPath = lookup("VELMARIN_TOKEN_PATH");
  if (config.tokenPath.empty()) {
    return tl::unexpected(Error{ErrorKind::variableMissing, "VELMARIN_TOKEN_PATH environment variable is required"});
  }
  // The token is checked now so that a bad file stops the start; requests read it afresh.
  // It is not copied: a copy would pass through vector registers (see sameBytes).
  SecretFile content(kMaxTokenFileSize);
  if (auto token = tokenIn(config.tokenPath, content); !token) return tl::unexpected(std::move(token.error()));
  return config;
}

tl::expected<Config, Error> loadConfig() {
  return loadConfigFromEnv([](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  });
}

}  // namespace bridge
