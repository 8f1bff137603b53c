// Every bound and time limit of a run, in one place, so that tests can shrink them.
#pragma once

#include <chrono>
#include <cstddef>

#include "protocol/method_timeouts.hpp"

namespace bridge {

/// The bounds of the bridge's queues and the time limits of its requests. Each queue's
/// behaviour at its bound is described where the queue lives.
struct Limits {
  /// The time limit of each app method.
  protocol::MethodTimeouts timeouts;
  /// How long one dial of the app's socket may take.
  std::chrono::milliseconds dial{5000};
  /// Request bytes that may wait for the app; a forwarded request that finds this many
  /// waiting is refused at once.
  std::size_t queuedRequestBytes = std::size_t{32} * 1024 * 1024;
  /// What the forwarded requests in flight may hold in all: their lines not yet sent, their
  /// host ids and the answers that will echo them, and a fixed charge per request for its
  /// bookkeeping. A forwarded request that finds this much held is refused at once, and a
  /// request holds its share until it ends (a reply, its time limit, its connection's end).
  std::size_t inFlightBytes = std::size_t{48} * 1024 * 1024;
  /// Response bytes that may wait for the host; past it the bridge stops reading the app's
  /// replies, then standard input, until the host reads.
  std::size_t heldOutputBytes = std::size_t{4} * 1024 * 1024;
  /// Log bytes that may wait for standard error; further lines are dropped and counted.
  std::size_t queuedLogBytes = std::size_t{1024} * 1024;
  /// How much of a value from outside (a method name, an excerpt of a bad line) a log line
  /// shows.
  std::size_t loggedValueBytes = 200;
  /// How long a response line that is going out when SIGTERM or SIGINT comes may take to
  /// be completed; no other line begins after the signal.
  std::chrono::milliseconds signalGrace{2000};
};

}  // namespace bridge
