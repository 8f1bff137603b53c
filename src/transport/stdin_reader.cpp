#include "transport/stdin_reader.hpp"

#include "readiness.hpp"
#include "stdin_kinds.hpp"
#include "transport/stdin_choice.hpp"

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

}  // namespace

std::unique_ptr<StdinReader> StdinReader::open(asio::any_io_executor executor, int fd) {
  switch (chooseStdinKind(stdinType(fd), detail::watcherTraits())) {
    case StdinKind::empty:
      return std::make_unique<EmptyStdin>();
    case StdinKind::polled:
      if (const int watcher = detail::makeReadWatcher(fd); watcher >= 0) {
        return detail::makePolledStdin(executor, fd, watcher);
      }
      break;  // no watcher to be had: the thread reads it
    case StdinKind::threaded:
      break;
  }
  return detail::makeThreadedStdin(executor, fd);
}

}  // namespace transport
