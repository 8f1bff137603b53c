#include "bridge/stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "transport/as_tuple.hpp"

namespace bridge {

using transport::useTuple;

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Someone else (a parent shell, a shared terminal) may have made the stream non-blocking;
// then wait until it is ready instead of spinning.
void waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, -1);
}

}  // namespace

// ---- LineScanner ----

LineScanner::LineScanner(int fd) : fd_(fd) { buffer_.resize(kStdinInitialBuffer); }

tl::expected<bool, Error> LineScanner::fill() {
  if (fd_ < 0) return false;
  if (start_ > 0) {
    // Keep the unread bytes at the front so the buffer only grows for long lines.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(std::min(buffer_.size() * 2, kStdinMaxLine));
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(fd_, POLLIN);
      continue;
    }
    return tl::unexpected(Error{fmt::format("read standard input: {}", std::strerror(errno))});
  }
}

std::optional<tl::expected<std::string, Error>> LineScanner::next() {
  if (done_) return std::nullopt;
  std::size_t searchFrom = start_;
  for (;;) {
    const char* begin = buffer_.data() + searchFrom;
    if (const void* lf = std::memchr(begin, '\n', end_ - searchFrom)) {
      std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
      std::string_view line(buffer_.data() + start_, lineEnd - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = lineEnd + 1;
      return std::string(line);
    }
    if (end_ - start_ >= kStdinMaxLine) {
      // A full buffer without a line feed: the line is longer than the limit.
      done_ = true;
      return tl::unexpected(Error{fmt::format("line too long: more than {} bytes before its line feed", kStdinMaxLine - 1)});
    }
    searchFrom = end_ - start_;  // after fill() moves the unread bytes to the front
    auto more = fill();
    if (!more) {
      done_ = true;
      return tl::unexpected(more.error());
    }
    if (!*more) {
      done_ = true;
      if (start_ == end_) return std::nullopt;
      std::string_view line(buffer_.data() + start_, end_ - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = end_;
      return std::string(line);
    }
  }
}

// ---- LineQueue ----

LineQueue::LineQueue(asio::any_io_executor executor, std::size_t capacity)
    : executor_(executor), ready_(executor, std::chrono::steady_clock::time_point::max()), capacity_(capacity) {}

bool LineQueue::push(InputItem item) {
  bool wasEmpty;
  {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return items_.size() < capacity_ || cancelled_; });
    if (cancelled_) return false;
    wasEmpty = items_.empty();
    items_.push_back(std::move(item));
  }
  // The loop only waits after finding the queue empty, so only that change needs a wake-up.
  if (wasEmpty) notifyLoop();
  return true;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notifyLoop();
}

void LineQueue::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  room_.notify_all();
}

std::optional<InputItem> LineQueue::tryPop() {
  std::optional<InputItem> item;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    item = std::move(items_.front());
    items_.pop_front();
  }
  room_.notify_one();
  return item;
}

bool LineQueue::finished() {
  std::lock_guard lock(mutex_);
  return closed_ && items_.empty();
}

asio::awaitable<void> LineQueue::waitReady() {
  ready_.expires_at(std::chrono::steady_clock::time_point::max());
  co_await ready_.async_wait(useTuple);
}

void LineQueue::wake() { ready_.cancel(); }

void LineQueue::notifyLoop() {
  asio::post(executor_, [self = shared_from_this()] { self->wake(); });
}

void startStdinThread(int fd, std::shared_ptr<LineQueue> queue) {
  // Detached: it may sit in a blocking read when the process ends, and nothing waits for it.
  std::thread([fd, queue = std::move(queue)] {
    LineScanner scanner(fd);
    while (auto next = scanner.next()) {
      InputItem item;
      if (*next) {
        item.line = std::move(**next);
      } else {
        item.failure = std::move(next->error());
      }
      if (!queue->push(std::move(item))) break;  // cancelled while waiting for room
    }
    queue->close();
  }).detach();
}

// ---- LineWriter ----

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitReady(fd, POLLOUT);
      continue;
    }
    return n < 0 ? lastError() : std::make_error_code(std::errc::io_error);
  }
  return {};
}

/// One line on its way out. A line whose writer waits for it carries the timer that wakes
/// that writer on the loop.
struct LineWriter::Job {
  explicit Job(std::string l) : line(std::move(l)) {}
  std::string line;
  std::optional<asio::steady_timer> done;  // touched on the loop only
  bool finished = false;                   // touched on the loop only
  std::error_code ec;                      // set by the writer thread before it posts
};

struct LineWriter::Shared {
  std::mutex mutex;
  std::condition_variable wake;  // work arrived, or stopping
  std::condition_variable idle;  // everything handed over is written
  std::deque<std::shared_ptr<Job>> jobs;
  bool writing = false;
  bool stopping = false;
};

LineWriter::LineWriter(asio::any_io_executor executor, int fd)
    : executor_(executor), fd_(fd), shared_(std::make_shared<Shared>()) {
  if (fd_ < 0) return;
  // Detached: it may sit in a blocking write when the process ends.
  std::thread([fd, shared = shared_, executor] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->wake.wait(lock, [&] { return !shared->jobs.empty() || shared->stopping; });
      if (shared->jobs.empty()) return;
      std::shared_ptr<Job> job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
      shared->writing = true;
      lock.unlock();
      job->ec = writeAll(fd, job->line);
      if (job->done) {
        asio::post(executor, [job] {
          job->finished = true;
          job->done->cancel();
        });
      }
      lock.lock();
      shared->writing = false;
      if (shared->jobs.empty()) shared->idle.notify_all();
    }
  }).detach();
}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_one();
}

asio::awaitable<tl::expected<void, Error>> LineWriter::write(std::string line) {
  if (fd_ < 0) co_return tl::expected<void, Error>{};
  auto job = std::make_shared<Job>(std::move(line));
  job->done.emplace(executor_, std::chrono::steady_clock::time_point::max());
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(job);
  }
  shared_->wake.notify_one();
  while (!job->finished) co_await job->done->async_wait(useTuple);
  if (job->ec) {
    co_return tl::unexpected(Error{fmt::format("write standard output: {}", job->ec.message())});
  }
  co_return tl::expected<void, Error>{};
}

void LineWriter::post(std::string line) {
  if (fd_ < 0) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back(std::make_shared<Job>(std::move(line)));
  }
  shared_->wake.notify_one();
}

void LineWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  shared_->idle.wait_until(lock, deadline, [&] { return shared_->jobs.empty() && !shared_->writing; });
}

}  // namespace bridge
