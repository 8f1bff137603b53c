// The bridge's configuration: two environment variables and the token file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bridge/error.hpp"

namespace bridge {

/// Where the app listens and where the token to authenticate with is kept.
struct Config {
  /// VELMARIN_SOCKET_PATH, verbatim.
  std::string socketPath;
  /// VELMARIN_TOKEN_PATH, verbatim. The token is read from it afresh for every request.
  std::string tokenPath;
};

/// Looks up an environment variable; the empty text when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

/// The configuration from the process environment.
tl::expected<Config, Error> loadConfig();

/// The configuration from the variables that `lookup` returns; the token file must hold a
/// token now.
tl::expected<Config, Error> loadConfigFromEnv(const EnvLookup& lookup);

/// The largest token file accepted, in bytes.
inline constexpr std::size_t kMaxTokenFileSize = 65536;

/// The token in the file at `path`, a regular file (or a link to one) of at most
/// kMaxTokenFileSize bytes: the whole content without leading and trailing Unicode white
/// space. Never waits on a FIFO or device, and wipes the buffer that held the content.
/// Fails with "Token file not found: <path>" (tokenMissing), "Token file is empty"
/// (tokenEmpty), "Token file <path> is not a regular file" or the system's "Is a directory"
/// (tokenNotRegularFile), "Token file <path> is larger than 65536 bytes" (tokenTooLarge), or
/// another system error (tokenUnreadable).
tl::expected<std::string, Error> readTokenFile(const std::string& path);

/// The kind of a failed system call on the token file, by its errno: no file (ENOENT) is
/// tokenMissing; a folder (EISDIR) and a socket (which open() refuses with ENXIO on Linux and
/// EOPNOTSUPP on macOS) are tokenNotRegularFile; anything else is tokenUnreadable.
ErrorKind tokenFileErrorKind(int err);

/// `text` without leading and trailing characters of the Unicode White_Space property.
std::string_view trimUnicodeSpace(std::string_view text);

}  // namespace bridge
