#include "transport/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transport/wipe.hpp"

namespace transport {

namespace {

SecretFileError failedCall(std::string_view call, int err) {
  return SecretFileError{SecretFileError::Reason::callFailed, call, std::error_code(err, std::generic_category())};
}

SecretFileError because(SecretFileError::Reason reason) { return SecretFileError{reason, {}, {}}; }

// An open descriptor, closed on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Checks what the open file is before anything is read: a FIFO or a device would block the
// loop or never end.
tl::expected<void, SecretFileError> requireSmallRegularFile(int fd, std::size_t maxSize) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return tl::unexpected(failedCall("stat", errno));
  if (S_ISDIR(info.st_mode)) return tl::unexpected(because(SecretFileError::Reason::directory));
  if (!S_ISREG(info.st_mode)) return tl::unexpected(because(SecretFileError::Reason::notRegularFile));
  if (info.st_size > static_cast<off_t>(maxSize)) return tl::unexpected(because(SecretFileError::Reason::tooLarge));
  return {};
}

}  // namespace

SecretFile::SecretFile(std::size_t maxSize) : maxSize_(maxSize), bytes_(new char[maxSize + 1]) {}

SecretFile::~SecretFile() { wipe(bytes_.get(), size_); }

tl::expected<void, SecretFileError> SecretFile::read(const std::string& path) {
  wipe(bytes_.get(), size_);
  size_ = 0;
  // O_NONBLOCK: opening a FIFO does not wait for a writer. O_NOCTTY: a terminal at the path
  // never becomes the controlling one.
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return tl::unexpected(failedCall("open", errno));
  if (auto checked = requireSmallRegularFile(file.fd, maxSize_); !checked) return checked;
  if (auto filled = readAll(file.fd); !filled) return filled;
  if (size_ > maxSize_) return tl::unexpected(because(SecretFileError::Reason::tooLarge));
  return {};
}

// To the file's end, or to one byte beyond the limit (the file may have grown since it was
// checked).
tl::expected<void, SecretFileError> SecretFile::readAll(int fd) {
  while (size_ <= maxSize_) {
    const ssize_t n = ::read(fd, bytes_.get() + size_, maxSize_ + 1 - size_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(failedCall("read", errno));
    if (n == 0) break;
    size_ += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace transport
