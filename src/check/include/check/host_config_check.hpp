// mcp-bridge-check --host-config: one server entry of a host's own configuration file,
// checked as the host will start the bridge from it.
#pragma once

#include <optional>
#include <string>

#include "bridge/config.hpp"
#include "check/host_rules.hpp"
#include "check/report.hpp"
#include "check/setup_check.hpp"

namespace check {

/// Which entry of which file to check.
struct HostConfigRequest {
  /// The host's file.
  std::string file;
  /// The entry's name; unset, the one entry whose command is an mcp-bridge.
  std::optional<std::string> entry;
  /// The host that reads the file (--host); unset, its name or shape tells.
  std::optional<HostId> host;
};

/// Reads the host's file by that host's rules (host_rules.hpp) and checks the entry as the
/// host will start it: what the host refuses in the file (comments where it wants strict
/// JSON), a name given twice, an entry switched off; its "type"; that its "command" is
/// there, can be run and is an mcp-bridge (and which); its "args" (ignored by the bridge,
/// and said so); every value with a NUL; its "env" values as the host expands them, where
/// "~" and a "$NAME" it leaves are errors and what only the host can know is said so; then
/// every step of runSetupCheck with those values. `processEnv` only gives what the entry does not set
/// and the bridge does not read (HOME for suggestions, PATH for a bare command name);
/// `bridgeBeside` is the mcp-bridge next to this check, suggested as the command. Returns
/// true when no step failed.
bool runHostConfigCheck(const HostConfigRequest& request, const bridge::EnvLookup& processEnv,
                        const std::optional<std::string>& bridgeBeside, const CheckOutput& out,
                        const CheckLimits& limits = {});

}  // namespace check
