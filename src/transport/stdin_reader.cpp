#include "transport/stdin_reader.hpp"

#include <sys/stat.h>

#include "readiness.hpp"
#include "stdin_kinds.hpp"

namespace transport {

namespace {

/// -1: an empty stream.
class EmptyStdin final : public StdinReader {
 public:
  asio::awaitable<std::error_code> fill(LineFramer& lines) override {
    lines.finish();
    co_return std::error_code();
  }
  void interrupt() override {}
  bool threaded() const override { return false; }
};

bool isPipeOrSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::unique_ptr<StdinReader> StdinReader::open(asio::any_io_executor executor, int fd) {
  if (fd < 0) return std::make_unique<EmptyStdin>();
  // A terminal goes to the thread too: neither poll nor kqueue watches one on macOS.
  if (isPipeOrSocket(fd)) {
    if (const int watcher = detail::makeReadWatcher(fd); watcher >= 0) {
      return detail::makePolledStdin(executor, fd, watcher);
    }
  }
  return detail::makeThreadedStdin(executor, fd);
}

}  // namespace transport
