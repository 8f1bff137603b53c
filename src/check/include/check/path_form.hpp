// How a path reads to a host, which passes it to the bridge verbatim: no shell expands a
// "~" or a "$HOME" in it, a relative path counts from whatever folder the host starts the
// bridge in, and white space around it is part of it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "bridge/config.hpp"
#include "check/report.hpp"

namespace check {

/// Where a path's text comes from.
enum class PathOrigin {
  /// This shell's environment, which the shell may have expanded already: what hosts would
  /// not expand is worth a warning.
  shell,
  /// A host's configuration file, read as the host passes it: what it would not expand is
  /// an error.
  hostFile,
};

/// Checks the form of `value`, the text of `name`: a "~" or a "$NAME" in it is a warning
/// (from a shell) or a failure (from a host's file), with the path in full as `env` expands
/// it; a relative path is a warning, with the path in full only when a file is there. A
/// suggested path never keeps white space from around `value`. False when a "~" or a
/// "$NAME" makes the path one the bridge would not find.
bool checkPathForm(Report& report, const bridge::EnvLookup& env, std::string_view name, const std::string& value,
                   PathOrigin origin);

/// When nothing is at `path`, but something is at the path without its leading and
/// trailing white space: what to remove, and where, such as `remove the space at the end
/// of VELMARIN_SOCKET_PATH: "/run/app.sock"`. nullopt otherwise.
std::optional<std::string> whitespaceAdvice(std::string_view name, const std::string& path);

/// What a file of `mode` is, as the report names it: "a regular file", "a folder", ...
std::string_view fileKind(mode_t mode);

/// "set <name> to the path in full: "<path>"", the path without white space around it.
std::string setInFull(std::string_view name, std::string_view path);

}  // namespace check
