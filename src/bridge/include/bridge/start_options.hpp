// What the optional variables of a host's entry ask of a run: the diagnostic log, and
// whether to connect to the app at start or on the first forwarded request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/config.hpp"

namespace bridge {

/// The variable that turns the diagnostic log on.
inline constexpr std::string_view kLogVariable = "VELMARIN_BRIDGE_LOG";
/// Its one known value.
inline constexpr std::string_view kLogDebug = "debug";
/// The variable that lets the bridge start without the app.
inline constexpr std::string_view kConnectVariable = "VELMARIN_BRIDGE_CONNECT";
/// Its one known value.
inline constexpr std::string_view kConnectOnDemand = "on-demand";

/// Whether the diagnostic log is on (VELMARIN_BRIDGE_LOG=debug): a line for each forwarded
/// request, each connection event and each dropped reply.
enum class Diagnostics {
  /// Standard error carries the usual lines only.
  off,
  /// The usual lines and the diagnostic ones.
  on,
};

/// When the bridge first connects to the app.
enum class ConnectMode {
  /// At start, and an app that cannot be reached stops the start with a fatal line.
  atStart,
  /// On the first forwarded request (VELMARIN_BRIDGE_CONNECT=on-demand), as after a lost
  /// connection: a host that starts before the app keeps its bridge.
  onDemand,
};

/// A variable set to a value the bridge does not know: it is ignored, and the log says so.
struct IgnoredSetting {
  /// The variable's name.
  std::string_view variable;
  /// Its value, as set (a value from outside: log it cut and escaped).
  std::string value;
  /// The value the bridge knows.
  std::string_view known;
};

/// What the optional variables ask for.
struct StartOptions {
  /// From VELMARIN_BRIDGE_LOG.
  Diagnostics diagnostics = Diagnostics::off;
  /// From VELMARIN_BRIDGE_CONNECT.
  ConnectMode connect = ConnectMode::atStart;
  /// The variables set to an unknown value, in the order above; an empty value is unset.
  std::vector<IgnoredSetting> ignored;
};

/// The options that the variables `lookup` returns ask for.
StartOptions startOptionsFromEnv(const EnvLookup& lookup);

}  // namespace bridge
