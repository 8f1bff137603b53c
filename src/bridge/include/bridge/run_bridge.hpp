// One run of the bridge from its loop's start to the process's exit, and every way out of
// it.
#pragma once

#include "bridge/app_client.hpp"
#include "bridge/limits.hpp"
#include "bridge/server.hpp"
#include "bridge/start_options.hpp"

namespace bridge {

/// Everything one run is made of.
struct RunSetup {
  /// The standard streams, and how their writers start threads.
  Streams streams;
  /// How the app is reached; runBridge sets its time limits and bound from `limits`.
  AppClientOptions client;
  /// The bounds and time limits.
  Limits limits;
  /// What the optional variables ask for: the diagnostic log, and when to connect.
  StartOptions start;
};

/// Serves on one loop until the run ends, then ends the process. Every way out ends it:
/// - input ended or SIGINT/SIGTERM: status 0, once the responses that were due are written;
/// - the app could not be reached at start (unless `start` connects on demand): the fatal
///   line with the reason, status 1;
/// - anything else that leaves the loop (an exception, memory running out outside a
///   request, a writer's thread that cannot start): the fatal line with its text, status 1.
///   What runs on the loop is destroyed before what it refers to, and the loop last.
/// Memory running out inside a request fails that request only, and the run serves on.
[[noreturn]] void runBridge(RunSetup setup);

}  // namespace bridge
