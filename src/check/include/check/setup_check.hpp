// mcp-bridge-check: the set-up the bridge would run with, checked step by step, with what
// to do about each problem.
#pragma once

#include <chrono>

#include "bridge/config.hpp"
#include "check/path_form.hpp"
#include "check/report.hpp"

namespace check {

/// How long each step that talks to the app may take.
struct CheckLimits {
  /// Connecting to the app's socket.
  std::chrono::milliseconds dial{3000};
  /// The app's answer to `bridge.ping`.
  std::chrono::milliseconds ping{3000};
  /// The app's answer to `tools/list`.
  std::chrono::milliseconds toolsList{5000};
};

/// Checks the variables, the token file, the socket path and, when those are usable, the
/// app's answers to a dial, `bridge.ping` and `tools/list`, through the bridge's own app
/// client. Writes one line per step to `out`, each problem followed by what to do, every
/// path quoted so that no character of it hides. Returns true when no step failed; a
/// warning alone does not fail the check. Ends as soon as its last step does.
bool runSetupCheck(const bridge::EnvLookup& env, const CheckOutput& out, const CheckLimits& limits = {});

/// The steps of runSetupCheck, written to `report`, without its summary; the paths' form
/// is judged as their `origin` calls for.
void runSetupSteps(Report& report, const bridge::EnvLookup& env, PathOrigin origin, const CheckLimits& limits = {});

}  // namespace check
