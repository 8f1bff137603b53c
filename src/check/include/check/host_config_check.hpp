// mcp-bridge-check --host-config: one server entry of a host's own configuration file,
// checked as the host will start the bridge from it.
#pragma once

#include <optional>
#include <string>

#include "bridge/config.hpp"
#include "check/report.hpp"
#include "check/setup_check.hpp"

namespace check {

/// Which entry of which file to check.
struct HostConfigRequest {
  /// The host's file.
  std::string file;
  /// The entry's name; unset, the one entry whose command is an mcp-bridge.
  std::optional<std::string> entry;
};

/// Reads the host's file (comments and trailing commas allowed) and checks the entry as
/// the host will start it: its "type" where it has one; that its "command" is there, can
/// be run and is an mcp-bridge (and which); its "args" (ignored by the bridge, and said
/// so); its "env" values verbatim, where "~" and "$HOME" are errors; then every step of
/// runSetupCheck with those values. `processEnv` only gives what the entry does not set
/// and the bridge does not read (HOME for suggestions, PATH for a bare command name);
/// `bridgeBeside` is the mcp-bridge next to this check, suggested as the command. Returns
/// true when no step failed.
bool runHostConfigCheck(const HostConfigRequest& request, const bridge::EnvLookup& processEnv,
                        const std::optional<std::string>& bridgeBeside, const CheckOutput& out,
                        const CheckLimits& limits = {});

}  // namespace check
