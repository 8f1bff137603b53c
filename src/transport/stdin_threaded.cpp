// Standard input that the loop cannot watch (a regular file, a terminal, /dev/null): a
// thread reads it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "stdin_kinds.hpp"
#include "transport/descriptor_io.hpp"
#include "transport/fatal.hpp"
#include "transport/loop_event.hpp"

namespace transport::detail {

namespace {

// The thread reads a regular file in chunks this large.
constexpr std::size_t kReadChunk = 256 * 1024;
// The thread waits while this much input waits for the loop.
constexpr std::size_t kMaxQueued = 4 * 1024 * 1024;

/// A thread reads the stream in large chunks and hands over everything it holds at once,
/// waking the loop only when the loop waits. It queues only the bytes each read returned:
/// a terminal gives a line per read.
class ThreadedStdin final : public StdinReader {
 public:
  ThreadedStdin(const asio::any_io_executor& executor, int fd)
      : shared_(std::make_shared<Shared>()), event_(std::make_shared<LoopEvent>(executor)) {
    // Detached: it may sit in a blocking read when the process ends, and nothing waits for it.
    std::thread(run, fd, shared_, std::weak_ptr<LoopEvent>(event_), executor).detach();
  }
  // The thread posts to the loop only under the mutex and while the reader is there, so once
  // this returns it never touches the loop again: the loop, which outlives the reader, may go.
  ~ThreadedStdin() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopped = true;
    }
    shared_->room.notify_all();
  }

  asio::awaitable<std::error_code> fill(LineFramer& lines) override {
    for (;;) {
      if (std::exchange(interrupted_, false)) co_return std::error_code();
      std::string chunk;
      {
        std::lock_guard lock(shared_->mutex);
        // One chunk at a time: a batch the size of one read, like a pipe's.
        if (!shared_->chunks.empty()) {
          chunk = std::move(shared_->chunks.front());
          shared_->chunks.pop_front();
          shared_->queuedBytes -= chunk.size();
        } else {
          if (shared_->failure) co_return *shared_->failure;
          if (shared_->ended) {
            lines.finish();
            co_return std::error_code();
          }
          shared_->loopWaiting = true;
        }
      }
      if (!chunk.empty()) {
        shared_->room.notify_one();
        lines.append(chunk);
        co_return std::error_code();
      }
      co_await event_->wait();
    }
  }
  void interrupt() override {
    interrupted_ = true;
    event_->notify();
  }
  bool threaded() const override { return true; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable room;  // the loop took what was queued, or stopped
    std::deque<std::string> chunks;
    std::size_t queuedBytes = 0;
    bool ended = false;
    std::optional<std::error_code> failure;
    bool loopWaiting = false;
    bool stopped = false;  // the reader is gone, and the loop may be too
  };

  static void run(int fd, std::shared_ptr<Shared> shared, std::weak_ptr<LoopEvent> event,
                  asio::any_io_executor executor) {
    try {
      // Read into one buffer, queue copies of what each read returned.
      std::unique_ptr<char[]> buffer(new char[kReadChunk]);
      for (;;) {
        auto n = readSome(fd, buffer.get(), kReadChunk);
        std::string chunk;
        if (n && *n > 0) chunk.assign(buffer.get(), *n);
        std::unique_lock lock(shared->mutex);
        if (!n) {
          shared->failure = n.error();
        } else if (*n == 0) {
          shared->ended = true;
        } else {
          shared->room.wait(lock, [&] { return shared->queuedBytes < kMaxQueued || shared->stopped; });
          if (shared->stopped) return;
          shared->queuedBytes += chunk.size();
          shared->chunks.push_back(std::move(chunk));
        }
        if (shared->stopped) return;
        const bool last = shared->ended || shared->failure;
        if (std::exchange(shared->loopWaiting, false)) LoopEvent::notifyFrom(event, executor);
        if (last) return;
      }
    } catch (const std::bad_alloc&) {
      fatal("out of memory");  // outside any request: nothing to fail but the process
    } catch (const std::exception& e) {
      fatal(e.what());
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<LoopEvent> event_;
  bool interrupted_ = false;
};

}  // namespace

std::unique_ptr<StdinReader> makeThreadedStdin(const asio::any_io_executor& executor, int fd) {
  return std::make_unique<ThreadedStdin>(executor, fd);
}

}  // namespace transport::detail
