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
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <tl/expected.hpp>

#include "transport/descriptor_io.hpp"
#include "transport/error.hpp"
#include "transport/fatal.hpp"
#include "transport/output_batch.hpp"
#include "transport/writer_policy.hpp"

namespace transport {

namespace {

// The longest a flush waits before it looks at its clock again.
constexpr std::chrono::milliseconds kFlushSlice{50};

// The most pieces one write takes.
constexpr int kMaxPieces = 64;
// The most bytes one write takes. A write to a slow reader blocks until the reader has
// taken all of it, and until then the buffers of every line it covers are held: a
// megabyte at a time, the buffers come back for the next long lines as their lines are
// read.
constexpr std::size_t kMaxWriteBytes = 1024 * 1024;

/// A turn's lines handed to the thread, and where their bytes begin in the stream.
struct HandedBatch {
  std::uint64_t from = 0;
  OutputBatch batch;

  std::uint64_t to() const { return from + batch.bytes(); }
};

/// Points `pieces` at the bytes of `range`, which `batches` hold in order; returns how many
/// pieces (at most kMaxPieces, and kMaxWriteBytes: a write may take less than the range).
int gatherPieces(const std::deque<HandedBatch>& batches, ByteRange range, iovec (&pieces)[kMaxPieces]) {
  int count = 0;
  range.to = std::min(range.to, range.from + kMaxWriteBytes);
  for (const HandedBatch& handed : batches) {
    if (handed.to() <= range.from) continue;
    std::uint64_t at = handed.from;
    for (const OutputChunk& chunk : handed.batch.chunks()) {
      const std::string_view bytes = chunk.bytes();
      const std::uint64_t begin = at;
      at += bytes.size();
      if (at <= range.from) continue;
      if (begin >= range.to || count == kMaxPieces) return count;
      const auto skip = static_cast<std::size_t>(std::max(range.from, begin) - begin);
      const auto take = static_cast<std::size_t>(std::min(at, range.to) - begin) - skip;
      pieces[count++] = iovec{const_cast<char*>(bytes.data() + skip), take};
    }
  }
  return count;
}

/// The writer's thread and what it shares with the loop.
struct WriterThread {
  /// Keeps the largest buffer of a long line once it is written, up to this size.
  static constexpr std::size_t kSpareMax = 64 * 1024 * 1024;
  /// Keeps the blocks long lines were written from, up to this many bytes in all and this
  /// many blocks: the loop builds the next long lines in them (fresh memory costs a page
  /// fault per page). Enough for the lines of a full output (Limits::heldOutputBytes) and
  /// those built meanwhile; kept memory is memory the process holds while idle.
  static constexpr std::size_t kWrittenBlocksMax = 8 * 1024 * 1024;
  static constexpr std::size_t kWrittenBlockCount = 8;
  /// Keeps the largest block long lines were gathered into, up to this size.
  static constexpr std::size_t kSpareBlockMax = 8 * 1024 * 1024;

  explicit WriterThread(WriterPolicy::Options options) : policy(options) {}

  std::mutex mutex;
  std::condition_variable work;  // a batch was queued, or stopping
  std::condition_variable idle;  // everything queued is written
  // The loop pushes lines into it without the lock (WriterPolicy::linePushed); every
  // other event is under the lock.
  WriterPolicy policy;
  std::deque<HandedBatch> queue;  // handed over, not yet taken by the thread
  bool started = false;
  std::string spare;
  std::vector<ByteBlock> blocks;  // that lines were written from; smallest first
  std::size_t blockBytes = 0;
  ByteBlock spareBlock;  // lent to the next batch the loop hands over
};

/// With the lock held: keeps `block`, that a line was written from, among the spare blocks
/// (smallest first) if there is room, else in place of smaller ones.
void keepSpareBlock(WriterThread& thread, ByteBlock& block) {
  std::vector<ByteBlock>& kept = thread.blocks;
  const std::size_t size = block.size();
  if (size > WriterThread::kWrittenBlocksMax) return;
  while (!kept.empty() && (kept.size() >= WriterThread::kWrittenBlockCount ||
                           thread.blockBytes + size > WriterThread::kWrittenBlocksMax)) {
    if (kept.front().size() >= size) return;  // those kept are as large
    thread.blockBytes -= kept.front().size();
    kept.erase(kept.begin());
  }
  const auto at = std::find_if(kept.begin(), kept.end(), [size](const ByteBlock& k) { return k.size() > size; });
  thread.blockBytes += size;
  kept.insert(at, std::move(block));
}

/// With the lock held: keeps the largest buffer of a long line, the largest block long
/// lines were gathered into (lent to the next batch), and the other blocks lines were
/// written from, of `spent` (written, lost or dropped).
void keepSpares(WriterThread& thread, std::deque<HandedBatch>& spent) {
  for (HandedBatch& handed : spent) {
    for (OutputChunk& chunk : handed.batch.chunks()) {
      if (chunk.text.size() >= kLongOutputLine && chunk.text.capacity() > thread.spare.capacity() &&
          chunk.text.capacity() <= WriterThread::kSpareMax) {
        thread.spare.swap(chunk.text);
      }
    }
    ByteBlock gathered = handed.batch.reclaimBlock();
    if (gathered.size() > thread.spareBlock.size() && gathered.size() <= WriterThread::kSpareBlockMax) {
      std::swap(thread.spareBlock, gathered);
    }
    if (gathered) keepSpareBlock(thread, gathered);
    for (OutputChunk& chunk : handed.batch.chunks()) {
      if (chunk.block) keepSpareBlock(thread, chunk.block);
    }
  }
}

/// One writev of the bytes of `range` (or of their front); retried when interrupted.
/// Returns the bytes taken, or the error; none for "it would block".
tl::expected<std::size_t, std::error_code> writeRange(int fd, const std::deque<HandedBatch>& batches,
                                                      ByteRange range) {
  iovec pieces[kMaxPieces];
  const int count = gatherPieces(batches, range, pieces);
  for (;;) {
    const ssize_t n = ::writev(fd, pieces, count);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return tl::unexpected(std::error_code());
    return tl::unexpected(lastSystemError());
  }
}

}  // namespace

void startDetachedThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

std::size_t directWriteMax(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
  if (S_ISSOCK(st.st_mode)) return std::numeric_limits<std::size_t>::max();
  // A regular file or /dev/null takes a short write at once too.
  if (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !::isatty(fd))) return PIPE_BUF;
  return 0;
}

struct LineWriter::State : std::enable_shared_from_this<LineWriter::State> {
  State(asio::any_io_executor e, int f, LineWriterOptions o)
      : executor(std::move(e)),
        fd(f),
        options(std::move(o)),
        socket(isSocket(fd)),
        thread(std::make_shared<WriterThread>(policyOptions(fd, options))),
        policy(thread->policy),
        gate(std::make_shared<Gate>(executor)),
        idleEvent(executor) {}

  static WriterPolicy::Options policyOptions(int fd, const LineWriterOptions& options) {
    WriterPolicy::Options policy;
    policy.bound = options.bound;
    policy.pastBound = options.pastBound;
    policy.directWriteMax = directWriteMax(fd);
    policy.directWrites = policy.directWriteMax > 0;
    return policy;
  }

  static bool isSocket(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  }

  template <class... Line>
  void push(std::size_t bytes, Line&&... line) {
    const LoopActions actions = policy.linePushed(bytes);
    if (actions.drop) return;
    batch.add(std::forward<Line>(line)...);
    if (actions.holdBack) gate->close();
    if (actions.endTurnLater) asio::post(executor, [self = shared_from_this()] { self->endTurn(); });
  }

  // This turn's lines go out: from the loop when the stream takes them at once, else
  // from the thread.
  void endTurn() {
    std::unique_lock lock(thread->mutex);
    LoopActions actions = policy.turnEnded(batch.chunks().size() == 1 && !batch.chunks().front().block);
    if (actions.writeNow) {
      lock.unlock();  // the thread keeps off while the loop writes
      const tl::expected<std::size_t, std::error_code> wrote = writeNow();
      lock.lock();
      if (wrote) {
        actions = policy.directWritten(*wrote);
      } else if (!wrote.error()) {
        actions = policy.directWouldBlock();
      } else {
        actions = policy.directFailed(wrote.error());
      }
    }
    if (actions.clearTurn) startNextBatch();
    if (actions.handOver) handOver(*actions.handOver);
    lock.unlock();
    carryOut(actions);
  }

  // With the lock held: the thread takes what is left of this turn's lines, `bytes`.
  void handOver(ByteRange bytes) {
    if (batch.bytes() > bytes.size()) batch.dropFront(static_cast<std::size_t>(batch.bytes() - bytes.size()));
    thread->queue.push_back(HandedBatch{bytes.from, std::move(batch)});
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

  // One write of this turn's few lines from the loop, when the stream takes them without
  // blocking: the bytes taken, or the error; none for "it would block".
  tl::expected<std::size_t, std::error_code> writeNow() {
    const std::string& data = batch.chunks().front().text;
    ssize_t n;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT);
    } else {
      pollfd p{fd, POLLOUT, 0};
      // Not writable, or hung up: the thread writes (and a hung-up pipe raises SIGPIPE there).
      if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) != POLLOUT) {
        return tl::unexpected(std::error_code());
      }
      n = ::write(fd, data.data(), data.size());
    }
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return tl::unexpected(std::make_error_code(std::errc::io_error));
    const std::error_code error = lastSystemError();
    if (error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block ||
        error == std::errc::interrupted) {
      return tl::unexpected(std::error_code());
    }
    return tl::unexpected(error);
  }

  // Empties the batch of this turn, which is gone; a block lent to it stays.
  void startNextBatch() {
    ByteBlock lent = batch.reclaimBlock();
    batch = OutputBatch{};
    batch.lendBlock(std::move(lent));
  }

  // On the loop, without the lock: the gate, and the handlers of the options.
  void carryOut(const LoopActions& actions) {
    if (actions.release) gate->open();
    if (actions.droppedLines > 0 && options.onDropped) options.onDropped(actions.droppedLines);
    if (actions.lost && options.onFailure) options.onFailure(actions.lost->error, actions.lost->lines);
    if (actions.nowIdle) idleEvent.notify();
  }

  // On the loop: what the thread has written, lost, and whether it is done.
  void takeReport() {
    LoopActions actions;
    {
      std::lock_guard lock(thread->mutex);
      actions = policy.reportTaken();
    }
    carryOut(actions);
  }

  bool idle() const {
    std::lock_guard lock(thread->mutex);
    return policy.idle();
  }

  static void runThread(int fd, std::shared_ptr<WriterThread> thread, std::weak_ptr<State> state,
                        asio::any_io_executor executor) {
    try {
      std::deque<HandedBatch> mine;  // taken from the queue, in order
      std::unique_lock lock(thread->mutex);
      WriterPolicy& policy = thread->policy;
      ThreadStep step = policy.next();
      for (;;) {
        if (step.postReport) {
          asio::post(executor, [state] {
            if (auto s = state.lock()) s->takeReport();
          });
          policy.reportPosted();
        }
        if (step.wakeIdleWaiters) thread->idle.notify_all();
        switch (step.kind) {
          case ThreadStep::Kind::exit:
            lock.unlock();  // what is left is freed outside the lock
            return;
          case ThreadStep::Kind::sleep:
            if (!mine.empty() || !thread->queue.empty()) {
              // All written, lost, or cut off by the end: freed outside the lock.
              std::move(thread->queue.begin(), thread->queue.end(), std::back_inserter(mine));
              thread->queue.clear();
              lock.unlock();
              keepSparesOf(*thread, mine);
              lock.lock();
            } else {
              thread->work.wait(lock);
            }
            step = policy.next();
            break;
          case ThreadStep::Kind::write: {
            std::move(thread->queue.begin(), thread->queue.end(), std::back_inserter(mine));
            thread->queue.clear();
            lock.unlock();
            std::deque<HandedBatch> spent;
            while (!mine.empty() && mine.front().to() <= step.bytes.from) {
              spent.push_back(std::move(mine.front()));
              mine.pop_front();
            }
            if (!spent.empty()) keepSparesOf(*thread, spent);
            const tl::expected<std::size_t, std::error_code> wrote = writeRange(fd, mine, step.bytes);
            lock.lock();
            if (wrote) {
              step = policy.written(*wrote);
            } else if (!wrote.error()) {
              step = policy.wouldBlock();  // someone else made the stream non-blocking
            } else {
              step = policy.failed(wrote.error());
            }
            break;
          }
          case ThreadStep::Kind::waitForDescriptor: {
            lock.unlock();
            const std::error_code error = waitUntilReady(fd, POLLOUT);
            lock.lock();
            step = error ? policy.failed(error) : policy.next();
            break;
          }
        }
      }
    } catch (const std::bad_alloc&) {
      fatal("out of memory");  // outside any request: nothing to fail but the process
    } catch (const std::exception& e) {
      fatal(e.what());
    }
  }

  // Without the lock: keeps the spares of `spent`, and frees the rest outside the lock.
  static void keepSparesOf(WriterThread& thread, std::deque<HandedBatch>& spent) {
    {
      std::lock_guard lock(thread.mutex);
      keepSpares(thread, spent);
    }
    spent.clear();
  }

  asio::any_io_executor executor;
  int fd;
  LineWriterOptions options;
  bool socket;
  std::shared_ptr<WriterThread> thread;
  WriterPolicy& policy;  // the thread's
  OutputBatch batch;     // pushed in this turn, not yet handed over
  bool interrupted = false;
  std::shared_ptr<Gate> gate;
  LoopEvent idleEvent;
};

LineWriter::LineWriter(asio::any_io_executor executor, int fd, LineWriterOptions options)
    : state_(std::make_shared<State>(std::move(executor), fd, std::move(options))) {}

LineWriter::~LineWriter() {
  // The state may outlive the writer in a posted handler; whoever installed these may not.
  state_->options.onFailure = nullptr;
  state_->options.onDropped = nullptr;
  {
    std::lock_guard lock(state_->thread->mutex);
    state_->policy.stop();
  }
  state_->thread->work.notify_one();
}

void LineWriter::push(std::string line) {
  if (state_->fd < 0) return;
  const std::size_t bytes = line.size();
  state_->push(bytes, std::move(line));
}

void LineWriter::push(std::string_view line) {
  if (state_->fd < 0) return;
  state_->push(line.size(), line);
}

void LineWriter::push(std::string_view head, ByteBlock block, std::string_view body, std::string_view tail) {
  if (state_->fd < 0) return;
  state_->push(head.size() + body.size() + tail.size(), head, std::move(block), body, tail);
}

const std::shared_ptr<Gate>& LineWriter::gate() const { return state_->gate; }

std::size_t LineWriter::heldBytes() const { return state_->policy.heldBytes(); }

std::string LineWriter::spare() {
  std::string spare;
  {
    std::lock_guard lock(state_->thread->mutex);
    spare.swap(state_->thread->spare);
  }
  spare.clear();
  return spare;
}

ByteBlock LineWriter::spareBlock(std::size_t size) {
  std::lock_guard lock(state_->thread->mutex);
  WriterThread& thread = *state_->thread;
  const auto fits = std::find_if(thread.blocks.begin(), thread.blocks.end(),
                                 [size](const ByteBlock& block) { return block.size() >= size; });
  if (fits == thread.blocks.end()) return ByteBlock();
  ByteBlock block = std::move(*fits);
  thread.blocks.erase(fits);
  thread.blockBytes -= block.size();
  return block;
}

bool LineWriter::idle() const { return state_->idle(); }

asio::awaitable<void> LineWriter::waitIdle() {
  std::shared_ptr<State> state = state_;
  for (;;) {
    if (std::exchange(state->interrupted, false)) co_return;
    state->endTurn();  // hand this turn's lines over now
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
  LoopActions actions;
  {
    std::lock_guard lock(state_->thread->mutex);
    actions = state_->policy.end();
  }
  if (actions.clearTurn) state_->batch = OutputBatch{};  // pushed, but not begun
  state_->thread->work.notify_one();
}

void LineWriter::flush(const AlarmClock& clock, AlarmClock::TimePoint deadline) {
  // Twice at most: what the thread did, heard here as the loop no longer runs, may end the
  // writer's being full and so add the line about dropped lines.
  for (int round = 0; round < 2; ++round) {
    state_->endTurn();
    {
      std::unique_lock lock(state_->thread->mutex);
      for (;;) {
        const AlarmClock::TimePoint now = clock.now();
        const FlushStep step = state_->policy.flushing(now, deadline);
        if (step.kind == FlushStep::Kind::giveUp) return;
        if (step.kind == FlushStep::Kind::done) break;
        // Waited for in slices, each ended early by the thread's news: the clock is the
        // caller's and may not be the one the condition variable counts in.
        state_->thread->idle.wait_for(lock, std::min<AlarmClock::TimePoint::duration>(step.until - now, kFlushSlice));
      }
    }
    state_->takeReport();
    if (state_->policy.turnEmpty()) return;
  }
}

bool LineWriter::threadStarted() const {
  std::lock_guard lock(state_->thread->mutex);
  return state_->thread->started;
}

}  // namespace transport
