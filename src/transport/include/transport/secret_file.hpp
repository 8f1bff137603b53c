// Reading a small file that holds a secret (a token) without blocking, and without leaving
// copies of its content behind.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace transport {

/// Why a secret file gave no content. What each reason means to a user is the caller's
/// matter.
struct SecretFileError {
  /// What stopped the read.
  enum class Reason {
    /// A system call failed: `call` says which ("open", "stat" or "read"), `error` why.
    callFailed,
    /// The path names a directory.
    directory,
    /// The path names something else that is not a regular file (a FIFO, a device).
    notRegularFile,
    /// The file holds more bytes than the limit.
    tooLarge,
  };
  /// What stopped the read.
  Reason reason;
  /// The system call that failed (callFailed only).
  std::string_view call;
  /// The system's error, errno in the generic category (callFailed only).
  std::error_code error;
};

/// The content of a small regular file, in one buffer of the largest size allowed,
/// allocated once so that no copy of the secret is left behind in a buffer that grew, and
/// wiped before it is freed.
class SecretFile {
 public:
  /// A buffer for a file of at most `maxSize` bytes.
  explicit SecretFile(std::size_t maxSize);
  ~SecretFile();
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;

  /// Reads the file at `path`, which must be a regular file (or a link to one) of at most
  /// maxSize bytes, checked before anything is read, and again after (it may have grown).
  /// Never waits on a FIFO or a device, and never makes a terminal the controlling one.
  tl::expected<void, SecretFileError> read(const std::string& path);
  /// What the last read found; valid while this object lives.
  std::string_view text() const { return {bytes_.get(), size_}; }

 private:
  tl::expected<void, SecretFileError> readAll(int fd);

  std::size_t maxSize_;
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace transport
