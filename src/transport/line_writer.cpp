#include "bridge/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
#include <sys/event.h>
#define MCPB_HAVE_KQUEUE 1
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "bridge/fatal.hpp"
#include "bridge/large_pages.hpp"
#include "transport/as_tuple.hpp"

namespace bridge {

using transport::useTuple;

namespace {

// Standard input is read this much at a time: a pipe's whole capacity.
constexpr std::size_t kStdinReadChunk = 64 * 1024;
// The stdin thread reads a regular file in larger chunks.
constexpr std::size_t kStdinThreadChunk = 256 * 1024;
// The stdin thread waits while this much input waits for the loop.
constexpr std::size_t kStdinMaxQueued = 4 * 1024 * 1024;

Error systemError(std::string_view what, int err) { return Error{fmt::format("{}: {}", what, std::strerror(err))}; }

Error readError(int err) { return systemError("read standard input", err); }

}  // namespace

// ---- LineSplitter ----

LineSplitter::~LineSplitter() { std::free(buffer_); }

std::span<char> LineSplitter::room() {
  if (start_ == end_) {
    start_ = scanned_ = end_ = 0;
  } else if (start_ > 0 && capacity_ - end_ < kStdinReadChunk) {
    // Keep the unread bytes at the front so the buffer only grows for long lines.
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (capacity_ - end_ < kStdinReadChunk) {
    const std::size_t capacity = std::max(2 * capacity_, end_ + kStdinReadChunk);
    void* grown = std::realloc(buffer_, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    buffer_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }
  return std::span<char>(buffer_ + end_, capacity_ - end_);
}

void LineSplitter::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> space = room();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    commit(n);
    bytes.remove_prefix(n);
  }
}

std::optional<tl::expected<std::string_view, Error>> LineSplitter::next() {
  if (done_) return std::nullopt;
  const auto tooLong = [this] {
    done_ = true;
    return tl::unexpected(
        Error{fmt::format("line too long: more than {} bytes before its line feed", kStdinMaxLine - 1)});
  };
  const auto take = [this](std::size_t lineEnd, std::size_t next) {
    std::string_view line(buffer_ + start_, lineEnd - start_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start_ = scanned_ = next;
    return line;
  };
  const void* lf = scanned_ < end_ ? std::memchr(buffer_ + scanned_, '\n', end_ - scanned_) : nullptr;
  if (lf != nullptr) {
    const auto lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_);
    if (lineEnd - start_ >= kStdinMaxLine) return tooLong();
    return take(lineEnd, lineEnd + 1);
  }
  scanned_ = end_;
  if (end_ - start_ >= kStdinMaxLine) return tooLong();
  if (!ended_) return std::nullopt;
  done_ = true;
  if (start_ == end_) return std::nullopt;
  return take(end_, end_);
}

// ---- Waiting on a blocking descriptor ----

namespace {

tl::expected<void, Error> waitWithSelect(int fd, short events) {
  if (fd >= FD_SETSIZE) return tl::unexpected(Error{std::strerror(EINVAL)});
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    const int n = ::select(fd + 1, (events & POLLIN) ? &set : nullptr, (events & POLLOUT) ? &set : nullptr, nullptr,
                           nullptr);
    if (n >= 0) return {};
    if (errno != EINTR) return tl::unexpected(Error{std::strerror(errno)});
  }
}

}  // namespace

tl::expected<void, Error> waitUntilReady(int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error{std::strerror(errno)});
    }
    // POLLIN, POLLOUT, POLLHUP or POLLERR: the next read or write tells what happened.
    if ((p.revents & POLLNVAL) == 0) return {};
    if (::fcntl(fd, F_GETFD) < 0) return tl::unexpected(Error{std::strerror(EBADF)});
    // Open, yet poll cannot watch it (a terminal on macOS); select can.
    return waitWithSelect(fd, events);
  }
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else (a parent shell, a shared terminal) made the stream non-blocking.
      if (!waitUntilReady(fd, POLLOUT)) return std::error_code(EBADF, std::generic_category());
      continue;
    }
    return n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error);
  }
  return {};
}

// ---- A condition variable on the loop that threads notify ----

namespace {

/// Wakes one coroutine on the loop. The loop notifies it directly; another thread posts the
/// notification to the loop through a weak handle, so the signal (and its timer) is only
/// ever touched, and destroyed, on the loop.
class LoopSignal {
 public:
  explicit LoopSignal(const asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}

  /// Waits until notified since the last wait.
  asio::awaitable<void> wait() {
    while (!notified_) {
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer_.async_wait(useTuple);
    }
    notified_ = false;
  }
  /// On the loop.
  void notify() {
    notified_ = true;
    timer_.cancel();
  }
  /// From any thread.
  static void notifyFrom(std::weak_ptr<LoopSignal> signal, const asio::any_io_executor& executor) {
    asio::post(executor, [signal = std::move(signal)] {
      if (auto s = signal.lock()) s->notify();
    });
  }

 private:
  asio::steady_timer timer_;
  bool notified_ = false;
};

}  // namespace

// ---- Standard input ----

namespace {

/// -1: an empty stream.
class EmptyStdin final : public StdinReader {
 public:
  asio::awaitable<tl::expected<void, Error>> fill(LineSplitter& lines) override {
    lines.finish();
    co_return tl::expected<void, Error>{};
  }
  void interrupt() override {}
  bool threaded() const override { return false; }
};

/// A private descriptor that is readable whenever standard input is, for Asio to wait on:
/// Asio makes every descriptor it waits on non-blocking, and standard input's flags belong
/// to a description the parent shares.
int makeWatcher(int fd) {
#if defined(__linux__)
  const int watcher = ::epoll_create1(EPOLL_CLOEXEC);
  if (watcher < 0) return -1;
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: see readyNow
  event.data.fd = fd;
  if (::epoll_ctl(watcher, EPOLL_CTL_ADD, fd, &event) == 0) return watcher;
  ::close(watcher);
  return -1;
#elif defined(MCPB_HAVE_KQUEUE)
  const int watcher = ::kqueue();
  if (watcher < 0) return -1;
  ::fcntl(watcher, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD, 0, 0, nullptr);
  if (::kevent(watcher, &change, 1, nullptr, 0, nullptr) == 0) return watcher;
  ::close(watcher);
  return -1;
#else
  (void)fd;
  return -1;
#endif
}

/// Whether the watched descriptor can be read without blocking now (hung up and in error
/// count: the read then says so). Asking also takes the event out of the watcher, so that
/// the next readiness wakes Asio again, which waits on the watcher edge-triggered.
tl::expected<bool, Error> readyNow(int watcher) {
  for (;;) {
#if defined(__linux__)
    epoll_event event{};
    const int n = ::epoll_wait(watcher, &event, 1, 0);
#elif defined(MCPB_HAVE_KQUEUE)
    struct kevent event;
    const timespec zero{0, 0};
    const int n = ::kevent(watcher, nullptr, 0, &event, 1, &zero);
#else
    const int n = -1;
    errno = ENOSYS;
#endif
    if (n >= 0) return n > 0;
    if (errno != EINTR) return tl::unexpected(readError(errno));
  }
}

/// A pipe or socket, read on the loop: a read happens only when the watcher says there is
/// something to read, so the descriptor may stay blocking.
class PolledStdin final : public StdinReader {
 public:
  PolledStdin(const asio::any_io_executor& executor, int fd, int watcher) : fd_(fd), watcher_(executor, watcher) {}

  asio::awaitable<tl::expected<void, Error>> fill(LineSplitter& lines) override {
    for (;;) {
      if (std::exchange(interrupted_, false)) co_return tl::expected<void, Error>{};
      auto ready = readyNow(watcher_.native_handle());
      if (!ready) co_return tl::unexpected(ready.error());
      if (!*ready) {
        auto [ec] = co_await watcher_.async_wait(asio::posix::descriptor_base::wait_read, useTuple);
        if (ec && ec != asio::error::operation_aborted) co_return tl::unexpected(Error{"read standard input: " + ec.message()});
        continue;
      }
      const std::span<char> room = lines.room();
      const ssize_t n = ::read(fd_, room.data(), room.size());
      if (n > 0) {
        lines.commit(static_cast<std::size_t>(n));
        co_return tl::expected<void, Error>{};
      }
      if (n == 0) {
        lines.finish();
        co_return tl::expected<void, Error>{};
      }
      // EAGAIN: the parent made the stream non-blocking and the readiness was spurious.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) co_return tl::unexpected(readError(errno));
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

/// One read of up to `size` bytes from a blocking stream; 0 at its end.
tl::expected<std::size_t, Error> readSome(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(readError(errno));
    // Someone else made the stream non-blocking: wait for it rather than spin.
    if (auto ready = waitUntilReady(fd, POLLIN); !ready) {
      return tl::unexpected(Error{"read standard input: " + ready.error().message});
    }
  }
}

/// Anything that cannot be watched (a regular file, a terminal, /dev/null): a thread reads
/// it in large chunks and hands over everything it holds at once, waking the loop only when
/// the loop waits.
class ThreadStdin final : public StdinReader {
 public:
  ThreadStdin(const asio::any_io_executor& executor, int fd)
      : shared_(std::make_shared<Shared>()), signal_(std::make_shared<LoopSignal>(executor)) {
    // Detached: it may sit in a blocking read when the process ends, and nothing waits for it.
    std::thread(run, fd, shared_, std::weak_ptr<LoopSignal>(signal_), executor).detach();
  }
  ~ThreadStdin() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopped = true;
    }
    shared_->room.notify_all();
  }

  asio::awaitable<tl::expected<void, Error>> fill(LineSplitter& lines) override {
    for (;;) {
      if (std::exchange(interrupted_, false)) co_return tl::expected<void, Error>{};
      std::string chunk;
      {
        std::lock_guard lock(shared_->mutex);
        // One chunk at a time: a batch the size of one read, like a pipe's.
        if (!shared_->chunks.empty()) {
          chunk = std::move(shared_->chunks.front());
          shared_->chunks.pop_front();
          shared_->queuedBytes -= chunk.size();
        } else {
          if (shared_->failure) co_return tl::unexpected(*shared_->failure);
          if (shared_->ended) {
            lines.finish();
            co_return tl::expected<void, Error>{};
          }
          shared_->loopWaiting = true;
        }
      }
      if (!chunk.empty()) {
        shared_->room.notify_one();
        lines.append(chunk);
        co_return tl::expected<void, Error>{};
      }
      co_await signal_->wait();
    }
  }
  void interrupt() override {
    interrupted_ = true;
    signal_->notify();
  }
  bool threaded() const override { return true; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable room;  // the loop took what was queued, or stopped
    std::deque<std::string> chunks;
    std::size_t queuedBytes = 0;
    bool ended = false;
    std::optional<Error> failure;
    bool loopWaiting = false;
    bool stopped = false;
  };

  static void run(int fd, std::shared_ptr<Shared> shared, std::weak_ptr<LoopSignal> signal,
                  asio::any_io_executor executor) {
    try {
      for (;;) {
        std::string chunk(kStdinThreadChunk, '\0');
        auto n = readSome(fd, chunk.data(), chunk.size());
        std::unique_lock lock(shared->mutex);
        if (!n) {
          shared->failure = std::move(n.error());
        } else if (*n == 0) {
          shared->ended = true;
        } else {
          chunk.resize(*n);
          shared->room.wait(lock, [&] { return shared->queuedBytes < kStdinMaxQueued || shared->stopped; });
          if (shared->stopped) return;
          shared->queuedBytes += *n;
          shared->chunks.push_back(std::move(chunk));
        }
        const bool last = shared->ended || shared->failure;
        if (std::exchange(shared->loopWaiting, false)) LoopSignal::notifyFrom(signal, executor);
        if (last) return;
      }
    } catch (const std::bad_alloc&) {
      exitFatal("out of memory");  // outside any request: nothing to fail but the process
    } catch (const std::exception& e) {
      exitFatal(e.what());
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<LoopSignal> signal_;
  bool interrupted_ = false;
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
    if (const int watcher = makeWatcher(fd); watcher >= 0) return std::make_unique<PolledStdin>(executor, fd, watcher);
  }
  return std::make_unique<ThreadStdin>(executor, fd);
}

// ---- LineWriter ----

namespace {

// Shorter lines are gathered into chunks of about this size.
constexpr std::size_t kOwnChunkFrom = kLongOutputLine;
// Longer lines copied in are gathered into chunks of at least this size.
constexpr std::size_t kGatherChunk = 8 * 1024 * 1024;
// The most that is written from the loop directly: a pipe that polls writable takes this
// much without blocking.
constexpr std::size_t kDirectWriteMax = PIPE_BUF;

/// Bytes to write: a buffer of text, or a slice of a block that a line was read into.
struct Chunk {
  std::string text;
  ByteBlock block;
  std::string_view slice;  // within `block`, when there is one
  bool gathering = false;  // `block` is ours, and long lines are copied to the end of `slice`

  std::string_view bytes() const { return block ? slice : std::string_view(text); }
};

/// The lines of one turn of the loop.
struct Batch {
  std::vector<Chunk> chunks;
  std::size_t bytes = 0;
  std::size_t lines = 0;

  void add(std::string line) {
    if (line.size() < kOwnChunkFrom) return add(std::string_view(line));
    bytes += line.size();
    chunks.push_back(Chunk{std::move(line), {}, {}});
    ++lines;
  }
  void add(std::string_view line) {
    if (line.size() >= kOwnChunkFrom) {
      gather(line);
    } else {
      addShort(line);
    }
    ++lines;
  }
  void add(std::string_view head, ByteBlock block, std::string_view body, std::string_view tail) {
    addShort(head);
    bytes += body.size();
    chunks.push_back(Chunk{{}, std::move(block), body});
    addShort(tail);
    ++lines;
  }
  bool empty() const { return lines == 0; }

 private:
  void addShort(std::string_view text) {
    if (chunks.empty() || chunks.back().block || chunks.back().text.size() >= kOwnChunkFrom) {
      chunks.emplace_back().text.reserve(kOwnChunkFrom);
    }
    chunks.back().text += text;
    bytes += text.size();
  }
  // Long lines copied in are gathered into large blocks that large pages can back: fresh
  // memory costs a page fault per page, and a large page covers 512 of them.
  void gather(std::string_view text) {
    if (chunks.empty() || !chunks.back().gathering ||
        chunks.back().block.size() - chunks.back().slice.size() < text.size()) {
      ByteBlock block = ByteBlock::allocate(std::max(kGatherChunk, text.size()));
      const std::string_view empty(block.data(), 0);
      chunks.push_back(Chunk{{}, std::move(block), empty, true});
    }
    Chunk& chunk = chunks.back();
    char* end = chunk.block.data() + chunk.slice.size();
    std::memcpy(end, text.data(), text.size());
    chunk.slice = std::string_view(chunk.block.data(), chunk.slice.size() + text.size());
    bytes += text.size();
  }
};

/// What a failed write lost.
struct Lost {
  std::error_code error;
  std::size_t lines = 0;
};

/// Writes every chunk of `batches` in order, many per writev. On failure, counts the lines
/// not wholly written (each line ends with the only line feed it holds).
std::optional<Lost> writeBatches(int fd, std::deque<Batch>& batches) {
  std::vector<std::string_view> pieces;
  for (const Batch& batch : batches) {
    for (const Chunk& chunk : batch.chunks) {
      if (!chunk.bytes().empty()) pieces.push_back(chunk.bytes());
    }
  }
  std::size_t first = 0;
  const auto lose = [&](std::error_code error) {
    Lost lost{error};
    for (std::size_t i = first; i < pieces.size(); ++i) {
      lost.lines += static_cast<std::size_t>(std::count(pieces[i].begin(), pieces[i].end(), '\n'));
    }
    return lost;
  };
  while (first < pieces.size()) {
    iovec vec[64];
    int count = 0;
    for (std::size_t i = first; i < pieces.size() && count < 64; ++i, ++count) {
      vec[count] = iovec{const_cast<char*>(pieces[i].data()), pieces[i].size()};
    }
    const ssize_t n = ::writev(fd, vec, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the stream non-blocking: wait for room rather than spin.
      if (waitUntilReady(fd, POLLOUT)) continue;
      return lose(std::error_code(EBADF, std::generic_category()));
    }
    if (n < 0) return lose(std::error_code(errno, std::generic_category()));
    if (n == 0) return lose(std::make_error_code(std::errc::io_error));
    auto written = static_cast<std::size_t>(n);
    while (written > 0 && written >= pieces[first].size()) written -= pieces[first++].size();
    if (written > 0) pieces[first].remove_prefix(written);
  }
  return std::nullopt;
}

}  // namespace

/// The writer's thread and what it shares with the loop.
struct WriterThread {
  /// Keeps the largest buffer of a long line once it is written, up to this size.
  static constexpr std::size_t kSpareMax = 64 * 1024 * 1024;

  std::mutex mutex;
  std::condition_variable work;  // a batch was queued, or stopping
  std::condition_variable idle;  // everything queued is written
  std::deque<Batch> queue;
  bool busy = false;
  bool started = false;
  bool stopping = false;
  bool loopWantsIdle = false;
  std::string spare;
};

struct LineWriter::State : std::enable_shared_from_this<LineWriter::State> {
  State(asio::any_io_executor e, int f, FailureHandler handler)
      : executor(std::move(e)), fd(f), onFailure(std::move(handler)), idleSignal(std::make_shared<LoopSignal>(executor)) {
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
    batch.add(std::forward<Line>(line)...);
    if (flushPosted) return;
    flushPosted = true;
    // After every handler that is ready now: the lines of this whole turn go out together.
    asio::post(executor, [self = shared_from_this()] { self->flush(); });
  }

  void flush() {
    flushPosted = false;
    if (batch.empty()) return;
    std::unique_lock lock(thread->mutex);
    if (direct && !thread->busy && thread->queue.empty() && batch.bytes <= kDirectWriteMax) {
      lock.unlock();
      if (writeNow()) return;
      lock.lock();
    }
    thread->queue.push_back(std::move(batch));
    batch = Batch{};
    if (!thread->started) {
      // Started on first need: most runs never need it, and a thread costs start-up time.
      std::thread(runThread, fd, thread, weak_from_this(), executor).detach();
      thread->started = true;
    } else {
      thread->work.notify_one();
    }
  }

  // Writes this turn's few lines from the loop when the stream takes them without blocking;
  // false leaves (what is left of) them to the thread.
  bool writeNow() {
    if (batch.chunks.size() != 1 || batch.chunks.front().block) return false;  // not one buffer of text
    std::string& data = batch.chunks.front().text;
    ssize_t n;
    if (isSocket) {
      n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT);
    } else {
      pollfd p{fd, POLLOUT, 0};
      // Not writable, or hung up: the thread writes (and a hung-up pipe raises SIGPIPE there).
      if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) != POLLOUT) return false;
      n = ::write(fd, data.data(), data.size());
    }
    if (n == static_cast<ssize_t>(data.size())) {
      batch = Batch{};
      return true;
    }
    if (n > 0) {
      data.erase(0, static_cast<std::size_t>(n));
      batch.bytes -= static_cast<std::size_t>(n);
      return false;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    const Lost lost{n < 0 ? std::error_code(errno, std::generic_category()) : std::make_error_code(std::errc::io_error),
                    batch.lines};
    batch = Batch{};
    if (onFailure) onFailure(lost.error, lost.lines);
    return true;
  }

  bool idle() const {
    if (!batch.empty()) return false;
    std::lock_guard lock(thread->mutex);
    return thread->queue.empty() && !thread->busy;
  }

  static std::string largestSpare(std::deque<Batch>& batches) {
    std::string spare;
    for (Batch& batch : batches) {
      for (Chunk& chunk : batch.chunks) {
        if (chunk.text.size() >= kOwnChunkFrom && chunk.text.capacity() > spare.capacity() &&
            chunk.text.capacity() <= WriterThread::kSpareMax) {
          spare.swap(chunk.text);
        }
      }
    }
    return spare;
  }

  static void runThread(int fd, std::shared_ptr<WriterThread> thread, std::weak_ptr<State> state,
                        asio::any_io_executor executor) {
    try {
      std::unique_lock lock(thread->mutex);
      for (;;) {
        thread->work.wait(lock, [&] { return !thread->queue.empty() || thread->stopping; });
        if (thread->queue.empty()) return;
        std::deque<Batch> batches;
        batches.swap(thread->queue);
        thread->busy = true;
        lock.unlock();
        const std::optional<Lost> lost = writeBatches(fd, batches);
        std::string spare = largestSpare(batches);
        batches.clear();  // frees the lines outside the lock
        if (lost) {
          asio::post(executor, [state, lost = *lost] {
            auto s = state.lock();
            if (s && s->onFailure) s->onFailure(lost.error, lost.lines);
          });
        }
        lock.lock();
        if (spare.capacity() > thread->spare.capacity()) thread->spare.swap(spare);
        thread->busy = false;
        if (thread->queue.empty()) {
          thread->idle.notify_all();
          if (std::exchange(thread->loopWantsIdle, false)) {
            asio::post(executor, [state] {
              if (auto s = state.lock()) s->idleSignal->notify();
            });
          }
        }
      }
    } catch (const std::bad_alloc&) {
      exitFatal("out of memory");  // outside any request: nothing to fail but the process
    } catch (const std::exception& e) {
      exitFatal(e.what());
    }
  }

  asio::any_io_executor executor;
  int fd;
  FailureHandler onFailure;
  bool direct = false;
  bool isSocket = false;
  Batch batch;  // pushed in this turn, not yet handed over
  bool flushPosted = false;
  bool interrupted = false;
  std::shared_ptr<LoopSignal> idleSignal;
  std::shared_ptr<WriterThread> thread = std::make_shared<WriterThread>();
};

LineWriter::LineWriter(asio::any_io_executor executor, int fd, FailureHandler onFailure)
    : state_(std::make_shared<State>(std::move(executor), fd, std::move(onFailure))) {}

LineWriter::~LineWriter() {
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
    {
      std::lock_guard lock(state->thread->mutex);
      if (state->batch.empty() && state->thread->queue.empty() && !state->thread->busy) co_return;
      state->thread->loopWantsIdle = true;
    }
    co_await state->idleSignal->wait();
  }
}

void LineWriter::interrupt() {
  state_->interrupted = true;
  state_->idleSignal->notify();
}

void LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
  state_->flush();
  std::unique_lock lock(state_->thread->mutex);
  state_->thread->idle.wait_until(lock, deadline,
                                  [&] { return state_->thread->queue.empty() && !state_->thread->busy; });
}

bool LineWriter::threadStarted() const {
  std::lock_guard lock(state_->thread->mutex);
  return state_->thread->started;
}

}  // namespace bridge
