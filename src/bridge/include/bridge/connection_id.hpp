// Which connection to the app a request's line was queued on.
#pragma once

#include <compare>
#include <cstdint>

namespace bridge {

/// A connection to the app, by its generation: connections are counted up from 1, so the
/// calls of one are never taken for another's. A type of its own, so that it is never
/// passed where a byte count goes, nor a byte count in its place.
struct ConnectionId {
  /// The generation; 0 is no connection.
  std::uint64_t value = 0;

  /// The connection made after this one.
  ConnectionId next() const { return ConnectionId{value + 1}; }

  friend auto operator<=>(const ConnectionId&, const ConnectionId&) = default;
};

}  // namespace bridge
