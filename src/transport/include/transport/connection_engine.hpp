// What one connection's two tasks decide, apart from the system calls that carry it out:
// when the writer sends what is queued, waits for the socket or sleeps, and when the reader
// reads, waits, hands over the lines it cut, lets other tasks run, or gives up. The engine
// holds the bytes (the outbox and the reply framer) and reads its gate's state; it owns no
// descriptor and no clock, so each path is driven by events alone in tests.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include "transport/line_framer.hpp"
#include "transport/outbox.hpp"

namespace transport {

class Gate;

/// The side of a connection that failed.
enum class ConnectionSide { write, read };

/// What a connection's task does next.
struct ConnectionAction {
  enum class Kind {
    /// Writer: send `bytes` (everything queued) with one non-blocking write, then tell
    /// written(), writeWouldBlock() or writeFailed().
    send,
    /// Writer: wait until the socket takes bytes, then tell writable() or writeFailed().
    waitToWrite,
    /// Writer: nothing is queued; sleep until woken (see wakeWriter), then tell woken().
    waitForRequests,
    /// Reader: read into readRoom() without blocking, then tell bytesRead(),
    /// readWouldBlock() or readFailed().
    read,
    /// Reader: wait until the socket has bytes, then tell readable() or readFailed().
    waitToRead,
    /// Reader: the gate is closed; wait until it opens, then tell gateOpened().
    waitForGate,
    /// Reader: handle every line nextLine() returns, then tell linesDelivered().
    deliverLines,
    /// Reader: let the other tasks of the loop run, then tell yielded().
    yield,
    /// The connection failed on `side` with `error`; the task ends.
    fail,
    /// The connection was closed; the task ends.
    done,
  };
  Kind kind = Kind::done;
  /// What to send (send); valid until the outbox changes.
  std::string_view bytes{};
  /// Which side failed (fail).
  ConnectionSide side = ConnectionSide::write;
  /// Why (fail).
  std::error_code error{};

  bool operator==(const ConnectionAction&) const = default;
};

/// One connection's writer and reader as a state machine. The writer sends everything
/// queued with one write and sleeps while nothing is; the reader reads while the gate is
/// open, hands over each read's complete lines before the next read, and after
/// kReadsBeforeYield reads in a row without waiting lets the loop's other tasks run.
/// Before the reader waits (for the socket or the gate), a buffer grown for a long line
/// is given back.
class ConnectionEngine {
 public:
  /// After this many reads in a row without waiting, the reader lets other tasks run: a
  /// fast app must not keep standard input and the time limits waiting.
  static constexpr int kReadsBeforeYield = 16;

  /// An engine whose replies are cut as `replies` says, read while `gate` (none: always)
  /// is open.
  ConnectionEngine(LinePolicy replies, std::shared_ptr<Gate> gate)
      : replies_(replies), gate_(std::move(gate)) {}
  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  // ---- The writer's events ----

  /// What the writer does first, and after each wake-up.
  ConnectionAction nextWrite();
  /// The send took `n` bytes: they leave the outbox.
  ConnectionAction written(std::size_t n);
  /// The send took nothing: the app reads slower than we write.
  ConnectionAction writeWouldBlock();
  /// The socket takes bytes again.
  ConnectionAction writable() { return nextWrite(); }
  /// The send, or the wait for the socket, failed.
  ConnectionAction writeFailed(std::error_code error);
  /// The sleeping writer was woken.
  ConnectionAction woken();
  /// Something was queued: true when the writer sleeps and must be woken (once).
  bool wakeWriter() { return std::exchange(writerAsleep_, false); }

  // ---- The reader's events ----

  /// What the reader does first, and after each wait.
  ConnectionAction nextRead();
  /// Where the next read goes. Throws std::bad_alloc when the buffer cannot grow.
  std::span<char> readRoom() { return replies_.room(); }
  /// The read put `n` bytes into readRoom().
  ConnectionAction bytesRead(std::size_t n);
  /// The read found nothing.
  ConnectionAction readWouldBlock();
  /// The socket has bytes again.
  ConnectionAction readable() { return nextRead(); }
  /// The read, or the wait for the socket, failed (the end of the stream included).
  ConnectionAction readFailed(std::error_code error);
  /// The next complete line, valid until the next read; nullopt when none is left (or a
  /// line is over the limit, which linesDelivered() then reports).
  std::optional<std::string_view> nextLine();
  /// Every line was handled.
  ConnectionAction linesDelivered();
  /// The other tasks ran.
  ConnectionAction yielded() { return nextRead(); }
  /// The gate opened, or its waiters were woken.
  ConnectionAction gateOpened() { return nextRead(); }

  // ---- Both ----

  /// The connection is closed: what is queued and buffered goes, and the writer ends at
  /// its next event (the reader hears of it from the socket).
  void close();
  /// True once close() was called.
  bool closed() const { return closed_; }

  /// The request bytes queued, in order.
  Outbox& outbox() { return outbox_; }
  const Outbox& outbox() const { return outbox_; }
  /// The reply bytes read and not yet handled.
  LineFramer& replies() { return replies_; }
  /// The gate the reader waits on; none when replies are always read.
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  Outbox outbox_;
  LineFramer replies_;
  std::shared_ptr<Gate> gate_;
  bool writerAsleep_ = false;
  bool closed_ = false;
  int readsWithoutWaiting_ = 0;
  std::error_code lineError_{};  // a line over the limit, found while delivering
};

}  // namespace transport
