// Standard input that the loop can watch: a pipe or a socket.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

#include "readiness.hpp"
#include "stdin_kinds.hpp"
#include "transport/as_tuple.hpp"
#include "transport/error.hpp"

namespace transport::detail {

namespace {

/// Read on the loop: a read happens only when the watcher says there is something to read,
/// so the descriptor may stay blocking.
class PolledStdin final : public StdinReader {
 public:
  PolledStdin(const asio::any_io_executor& executor, int fd, int watcher) : fd_(fd), watcher_(executor, watcher) {}

  asio::awaitable<std::error_code> fill(LineFramer& lines) override {
    for (;;) {
      if (std::exchange(interrupted_, false)) co_return std::error_code();
      auto ready = takeReadiness(watcher_.native_handle());
      if (!ready) co_return ready.error();
      if (!*ready) {
        auto [ec] = co_await watcher_.async_wait(asio::posix::descriptor_base::wait_read, useTuple);
        if (ec && ec != asio::error::operation_aborted) co_return ec;
        continue;
      }
      const std::span<char> room = lines.room();
      const ssize_t n = ::read(fd_, room.data(), room.size());
      if (n > 0) {
        lines.commit(static_cast<std::size_t>(n));
        co_return std::error_code();
      }
      if (n == 0) {
        lines.finish();
        co_return std::error_code();
      }
      // EAGAIN: the parent made the stream non-blocking and the readiness was spurious.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) co_return lastSystemError();
    }
  }
  void interrupt() override {
    interrupted_ = true;
    watcher_.cancel();
  }
  bool threaded() const override { return false; }

 private:
  int fd_;
  asio::posix::stream_descriptor watcher_;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<StdinReader> makePolledStdin(const asio::any_io_executor& executor, int fd, int watcher) {
  return std::make_unique<PolledStdin>(executor, fd, watcher);
}

}  // namespace transport::detail
