#include "transport/line_writer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>

#include "transport/descriptor_io.hpp"
#include "transport/error.hpp"
#include "transport/fatal.hpp"
#include "transport/output_batch.hpp"

namespace transport {

namespace {

// The most that is written from the loop directly: a pipe that polls writable takes this
// much without blocking.
constexpr std::size_t kDirectWriteMax = PIPE_BUF;
// The most one write of the thread takes, so that a slow reader's progress through a large
// backlog is reported (and lets the sources go on) before all of it is written.
constexpr std::size_t kWriteSlice = 1024 * 1024;
// The most pieces one write takes.
constexpr int kMaxPieces = 64;

/// What a failed write lost.
struct Lost {
  std::error_code error;
  std::size_t lines = 0;
};

/// Writes every chunk of `batches` in order, many per writev, and tells `wrote` of the
/// bytes each write took. On failure, tells it of the bytes that will never go out, and
/// returns the lines not wholly written (each line ends with the only line feed it holds).
/// Once `ending()` is true, it writes no more than the rest of the line going out, if any:
/// `lineOpen` tells whether the bytes written so far end inside a line, before and after.
template <class Wrote, class Ending>
std::optional<Lost> writeBatches(int fd, const std::deque<OutputBatch>& batches, bool& lineOpen, Wrote wrote,
                                 Ending ending) {
  std::vector<std::string_view> pieces;
  for (const OutputBatch& batch : batches) {
    for (const OutputChunk& chunk : batch.chunks()) {
      if (!chunk.bytes().empty()) pieces.push_back(chunk.bytes());
    }
  }
  std::size_t first = 0;
  bool cut = false;  // the pieces end with the line going out
  const auto cutAfterOpenLine = [&] {
    cut = true;
    for (std::size_t i = first; lineOpen && i < pieces.size(); ++i) {
      if (const std::size_t lf = pieces[i].find('\n'); lf != std::string_view::npos) {
        pieces[i] = pieces[i].substr(0, lf + 1);
        pieces.resize(i + 1);
        return;
      }
    }
    pieces.resize(first);
  };
  if (ending()) cutAfterOpenLine();
  const auto lose = [&](std::error_code error) {
    Lost lost{error};
    std::size_t bytes = 0;
    for (std::size_t i = first; i < pieces.size(); ++i) {
      lost.lines += static_cast<std::size_t>(std::count(pieces[i].begin(), pieces[i].end(), '\n'));
      bytes += pieces[i].size();
    }
    wrote(bytes);
    return lost;
  };
  while (first < pieces.size()) {
    iovec vec[kMaxPieces];
    int count = 0;
    std::size_t total = 0;
    for (std::size_t i = first; i < pieces.size() && count < kMaxPieces && total < kWriteSlice; ++i, ++count) {
      const std::size_t size = std::min(pieces[i].size(), kWriteSlice - total);
      vec[count] = iovec{const_cast<char*>(pieces[i].data()), size};
      total += size;
    }
    const ssize_t n = ::writev(fd, vec, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the stream non-blocking: wait for room rather than spin.
      if (!waitUntilReady(fd, POLLOUT)) continue;
      return lose(std::make_error_code(std::errc::bad_file_descriptor));
    }
    if (n < 0) return lose(lastSystemError());
    if (n == 0) return lose(std::make_error_code(std::errc::io_error));
    auto written = static_cast<std::size_t>(n);
    wrote(written);
    while (written > 0 && written >= pieces[first].size()) {
      written -= pieces[first].size();
      lineOpen = pieces[first].back() != '\n';
      ++first;
    }
    if (written > 0) {
      lineOpen = pieces[first][written - 1] != '\n';
      pieces[first].remove_prefix(written);
    }
    if (!cut && ending()) cutAfterOpenLine();
  }
  return std::nullopt;
}

/// The writer's thread and what it shares with the loop.
struct WriterThread {
  /// Keeps the largest buffer of a long line once it is written, up to this size.
  static constexpr std::size_t kSpareMax = 64 * 1024 * 1024;
  /// Keeps the largest block long lines were gathered into, up to this size.
  static constexpr std::size_t kSpareBlockMax = 8 * 1024 * 1024;

  std::mutex mutex;
  std::condition_variable work;  // a batch was queued, or stopping
  std::condition_variable idle;  // everything queued is written
  std::deque<OutputBatch> queue;
  bool busy = false;
  bool started = false;
  bool stopping = false;  // the writer is gone: nothing more is posted to the loop
  bool ending = false;    // no line begins any more (LineWriter::endAfterCurrentLine)
  bool lineOpen = false;  // what was written so far ends inside a line (see writeNow)
  // What the thread has to tell the loop; one posted report at a time collects it all.
  std::size_t unreportedBytes = 0;
  std::optional<Lost> lost;
  bool reportPosted = false;
  std::string spare;
  ByteBlock spareBlock;  // lent to the next batch the loop hands over
};

std::string largestSpare(std::deque<OutputBatch>& batches) {
  std::string spare;
  for (OutputBatch& batch : batches) {
    for (OutputChunk& chunk : batch.chunks()) {
      if (chunk.text.size() >= kLongOutputLine && chunk.text.capacity() > spare.capacity() &&
          chunk.text.capacity() <= WriterThread::kSpareMax) {
        spare.swap(chunk.text);
      }
    }
  }
  return spare;
}

ByteBlock largestSpareBlock(std::deque<OutputBatch>& batches) {
  ByteBlock spare;
  for (OutputBatch& batch : batches) {
    ByteBlock block = batch.reclaimBlock();
    if (block.size() > spare.size() && block.size() <= WriterThread::kSpareBlockMax) spare = std::move(block);
  }
  return spare;
}

}  // namespace

void startDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

struct LineWriter::State : std::enable_shared_from_this<LineWriter::State> {
  State(asio::any_io_executor e, int f, LineWriterOptions o)
      : executor(std::move(e)),
        fd(f),
        options(std::move(o)),
        held(options.bound),
        gate(std::make_shared<Gate>(executor)),
        idleEvent(executor) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      isSocket = S_ISSOCK(st.st_mode);
      // A regular file or /dev/null takes a short write at once too; a terminal may be
      // stopped (Ctrl-S), so it is left to the thread.
      direct = S_ISFIFO(st.st_mode) || isSocket || S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !::isatty(fd));
    }
  }

  template <class... Line>
  void push(Line&&... line) {
    if (ending) return;
    if (options.pastBound == PastBound::drop && held.full()) {
      ++dropped;
      return;
    }
    const std::size_t before = batch.bytes();
    batch.add(std::forward<Line>(line)...);
    if (held.add(batch.bytes() - before) && options.pastBound == PastBound::holdBack) gate->close();
    if (flushPosted) return;
    flushPosted = true;
    // After every handler that is ready now: the lines of this whole turn go out together.
    asio::post(executor, [self = shared_from_this()] { self->flush(); });
  }

  // `n` held bytes left, written or lost.
  void release(std::size_t n) {
    if (!held.remove(n)) return;
    gate->open();
    if (dropped > 0 && options.onDropped) options.onDropped(std::exchange(dropped, 0));
  }

  void flush() {
    flushPosted = false;
    if (batch.empty() || ending) return;
    std::unique_lock lock(thread->mutex);
    if (direct && !thread->busy && thread->queue.empty() && batch.bytes() <= kDirectWriteMax) {
      lock.unlock();
      if (writeNow()) return;
      lock.lock();
    }
    thread->queue.push_back(std::move(batch));
    batch = OutputBatch{};
    batch.lendBlock(std::move(thread->spareBlock));
    if (!thread->started) {
      // Started on first need: most runs never need it, and a thread costs start-up time.
      startThread();
      thread->started = true;
    } else {
      thread->work.notify_one();
    }
  }

  // Without its thread the writer cannot go on, and neither can the run it serves: what
  // leaves the loop says which stream it was.
  void startThread() {
    try {
      options.startThread([fd = fd, thread = thread, state = weak_from_this(), executor = executor] {
        runThread(fd, thread, state, executor);
      });
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "Failed to start a thread to write to descriptor " + std::to_string(fd));
    }
  }

  // Writes this turn's few lines from the loop when the stream takes them without blocking;
  // false leaves (what is left of) them to the thread.
  bool writeNow() {
    if (batch.chunks().size() != 1 || batch.chunks().front().block) return false;  // not one buffer of text
    const std::string& data = batch.chunks().front().text;
    ssize_t n;
    if (isSocket) {
      n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT);
    } else {
      pollfd p{fd, POLLOUT, 0};
      // Not writable, or hung up: the thread writes (and a hung-up pipe raises SIGPIPE there).
      if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) != POLLOUT) return false;
      n = ::write(fd, data.data(), data.size());
    }
    const std::error_code error = n < 0 ? lastSystemError() : std::error_code();
    // Without the lock, as the write itself: the thread is idle, and takes the next batch
    // only after the loop has queued it under the lock.
    if (n > 0) thread->lineOpen = data[static_cast<std::size_t>(n) - 1] != '\n';
    if (n > 0 && static_cast<std::size_t>(n) == batch.bytes()) {
      startNextBatch();
      release(static_cast<std::size_t>(n));
      return true;
    }
    if (n > 0) {
      batch.dropFront(static_cast<std::size_t>(n));
      release(static_cast<std::size_t>(n));
      return false;
    }
    if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block ||
        error == std::errc::interrupted) {
      return false;
    }
    const Lost lost{error ? error : std::make_error_code(std::errc::io_error), batch.lines()};
    const std::size_t bytes = batch.bytes();
    startNextBatch();
    release(bytes);
    if (options.onFailure) options.onFailure(lost.error, lost.lines);
    return true;
  }

  // Empties the batch of this turn, which was written; a block lent to it stays.
  void startNextBatch() {
    ByteBlock lent = batch.reclaimBlock();
    batch = OutputBatch{};
    batch.lendBlock(std::move(lent));
  }

  // On the loop: what the thread has written, lost, and whether it is done.
  void takeReport() {
    std::size_t written = 0;
    std::optional<Lost> lost;
    bool threadIdle = false;
    {
      std::lock_guard lock(thread->mutex);
      written = std::exchange(thread->unreportedBytes, 0);
      lost = std::exchange(thread->lost, std::nullopt);
      thread->reportPosted = false;
      threadIdle = thread->queue.empty() && !thread->busy;
    }
    release(written);
    if (lost && options.onFailure) options.onFailure(lost->error, lost->lines);
    if (threadIdle) idleEvent.notify();
  }

  bool idle() const {
    if (!batch.empty()) return false;
    std::lock_guard lock(thread->mutex);
    return thread->queue.empty() && !thread->busy;
  }

  // With `lock` held: makes sure a report is on its way to the loop.
  static void report(WriterThread& thread, const std::weak_ptr<State>& state, const asio::any_io_executor& executor) {
    if (thread.stopping || std::exchange(thread.reportPosted, true)) return;
    asio::post(executor, [state] {
      if (auto s = state.lock()) s->takeReport();
    });
  }

  static void runThread(int fd, std::shared_ptr<WriterThread> thread, std::weak_ptr<State> state,
                        asio::any_io_executor executor) {
    try {
      std::unique_lock lock(thread->mutex);
      for (;;) {
        thread->work.wait(lock, [&] { return !thread->queue.empty() || thread->stopping; });
        if (thread->queue.empty()) return;
        std::deque<OutputBatch> batches;
        batches.swap(thread->queue);
        thread->busy = true;
        bool lineOpen = thread->lineOpen;
        lock.unlock();
        const std::optional<Lost> lost = writeBatches(
            fd, batches, lineOpen,
            [&](std::size_t bytes) {
              std::lock_guard progress(thread->mutex);
              thread->unreportedBytes += bytes;
              report(*thread, state, executor);
            },
            [&] {
              std::lock_guard asked(thread->mutex);
              return thread->ending;
            });
        std::string spare = largestSpare(batches);
        ByteBlock spareBlock = largestSpareBlock(batches);
        batches.clear();  // frees the lines outside the lock
        lock.lock();
        thread->lineOpen = lineOpen;
        if (lost) {
          if (!thread->lost) thread->lost = Lost{lost->error};
          thread->lost->lines += lost->lines;
        }
        if (spare.capacity() > thread->spare.capacity()) thread->spare.swap(spare);
        if (spareBlock.size() > thread->spareBlock.size()) std::swap(spareBlock, thread->spareBlock);
        thread->busy = false;
        if (thread->queue.empty()) thread->idle.notify_all();
        report(*thread, state, executor);
      }
    } catch (const std::bad_alloc&) {
      fatal("out of memory");  // outside any request: nothing to fail but the process
    } catch (const std::exception& e) {
      fatal(e.what());
    }
  }

  asio::any_io_executor executor;
  int fd;
  LineWriterOptions options;
  bool direct = false;
  bool isSocket = false;
  OutputBatch batch;  // pushed in this turn, not yet handed over
  bool flushPosted = false;
  HeldBytes held;
  std::size_t dropped = 0;
  bool interrupted = false;
  bool ending = false;  // no line begins any more
  std::shared_ptr<Gate> gate;
  LoopEvent idleEvent;
  std::shared_ptr<WriterThread> thread = std::make_shared<WriterThread>();
};

LineWriter::LineWriter(asio::any_io_executor executor, int fd, LineWriterOptions options)
    : state_(std::make_shared<State>(std::move(executor), fd, std::move(options))) {}

LineWriter::~LineWriter() {
  // The state may outlive the writer in a posted handler; whoever installed these may not.
  state_->options.onFailure = nullptr;
  state_->options.onDropped = nullptr;
  {
    std::lock_guard lock(state_->thread->mutex);
    state_->thread->stopping = true;
  }
  state_->thread->work.notify_one();
}

void LineWriter::push(std::string line) {
  if (state_->fd < 0) return;
  state_->push(std::move(line));
}

void LineWriter::push(std::string_view line) {
  if (state_->fd < 0) return;
  state_->push(line);
}

void LineWriter::push(std::string_view head, ByteBlock block, std::string_view body, std::string_view tail) {
  if (state_->fd < 0) return;
  state_->push(head, std::move(block), body, tail);
}

const std::shared_ptr<Gate>& LineWriter::gate() const { return state_->gate; }

std::size_t LineWriter::heldBytes() const { return state_->held.held(); }

std::string LineWriter::spare() {
  std::string spare;
  {
    std::lock_guard lock(state_->thread->mutex);
    spare.swap(state_->thread->spare);
  }
  spare.clear();
  return spare;
}

bool LineWriter::idle() const { return state_->idle(); }

asio::awaitable<void> LineWriter::waitIdle() {
  std::shared_ptr<State> state = state_;
  for (;;) {
    if (std::exchange(state->interrupted, false)) co_return;
    state->flush();  // hand this turn's lines over now
    if (state->idle()) co_return;
    co_await state->idleEvent.wait();
  }
}

void LineWriter::interrupt() {
  state_->interrupted = true;
  state_->idleEvent.notify();
  state_->gate->wakeAll();
}

void LineWriter::endAfterCurrentLine() {
  state_->ending = true;
  state_->batch = OutputBatch{};  // pushed, but not begun
  {
    std::lock_guard lock(state_->thread->mutex);
    state_->thread->ending = true;
  }
  state_->thread->work.notify_one();
}

void LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
  // Twice at most: what the thread did, heard here as the loop no longer runs, may end the
  // writer's being full and so add the line about dropped lines.
  for (int round = 0; round < 2; ++round) {
    state_->flush();
    {
      std::unique_lock lock(state_->thread->mutex);
      const bool done = state_->thread->idle.wait_until(
          lock, deadline, [&] { return state_->thread->queue.empty() && !state_->thread->busy; });
      if (!done) return;
    }
    state_->takeReport();
    if (state_->batch.empty()) return;
  }
}

bool LineWriter::threadStarted() const {
  std::lock_guard lock(state_->thread->mutex);
  return state_->thread->started;
}

}  // namespace transport
