// How long each app method may take.
#pragma once

#include <chrono>
#include <string_view>

namespace protocol {

/// The time limits of requests to the app, by kind of method. Each limit serves as the
/// write deadline of the request line and as the wait for the reply. Tests shorten them.
struct MethodTimeouts {
  /// `bridge.ping`.
  std::chrono::milliseconds ping{5000};
  /// `bridge.search`.
  std::chrono::milliseconds search{15000};
  /// `bridge.project.list`, `bridge.resource.list` and `bridge.resource.read`.
  std::chrono::milliseconds listing{10000};
  /// Every other method.
  std::chrono::milliseconds other{30000};

  /// The limit for `method` (compared whole, case-sensitive).
  std::chrono::milliseconds forMethod(std::string_view method) const;
};

}  // namespace protocol
