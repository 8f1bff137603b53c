// How each host reads its own configuration file: which file it is, where in it the server
// entries are, whether it takes comments, which variables it expands in a value, and how an
// entry is switched off. One table (host_rules.cpp), which the manual page repeats.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/config.hpp"

namespace check {

/// A host whose configuration file the check reads.
enum class HostId {
  /// Claude Desktop: claude_desktop_config.json.
  claudeDesktop,
  /// Cursor: ~/.cursor/mcp.json, .cursor/mcp.json.
  cursor,
  /// VS Code: mcp.json (user or .vscode/), or settings.json's "mcp".
  vscode,
  /// Claude Code: .mcp.json, ~/.claude.json.
  claudeCode,
  /// Zed: settings.json's "context_servers".
  zed,
  /// Windsurf: ~/.codeium/windsurf/mcp_config.json.
  windsurf,
};

/// What a host does with `//` and `/* */` comments, a trailing comma and a byte-order mark.
enum class Leniency {
  /// It reads strict JSON and refuses the whole file.
  refused,
  /// Its documentation says it reads JSON with comments.
  accepted,
  /// Its documentation does not say: the check warns.
  undocumented,
};

/// Which `${...}` forms a host replaces in a value.
enum class Variables {
  /// None: every character reaches the bridge as written.
  none,
  /// `${env:NAME}`, `${userHome}`, `${workspaceFolder}`, `${workspaceFolderBasename}`,
  /// `${pathSeparator}` and `${/}` (VS Code adds `${input:ID}`).
  editor,
  /// `${env:NAME}` only.
  envOnly,
  /// `${NAME}` and `${NAME:-default}`; an unset `${NAME}` stays as written.
  shell,
};

/// How a host switches an entry off without removing it.
enum class Switch {
  /// It has no such key.
  none,
  /// `"disabled": true`.
  disabledTrue,
  /// `"enabled": false`.
  enabledFalse,
};

/// One host's rules.
struct HostRules {
  /// Which host.
  HostId id;
  /// Its name as the report says it: "Claude Desktop".
  std::string_view name;
  /// Its name for --host: "claude".
  std::string_view option;
  /// What it does with comments and trailing commas.
  Leniency leniency;
  /// What it expands.
  Variables variables;
  /// How an entry is switched off.
  Switch off;
  /// Whether an entry must say "type": "stdio".
  bool wantsType;
};

/// Every host, in the order the manual page lists them.
const std::vector<HostRules>& allHostRules();

/// The rules of `id`.
const HostRules& rulesOf(HostId id);

/// The host that --host `option` names.
std::optional<HostId> hostOption(std::string_view option);

/// The --host names, for a usage text: "claude, cursor, ...".
std::string hostOptionList();

/// The host whose file `path` is by its name and folder alone; nullopt when several hosts
/// use that name (mcp.json, settings.json outside the hosts' folders).
std::optional<HostId> hostByFileName(std::string_view path);

/// One `${...}` of a value and what the host makes of it.
struct Reference {
  /// As written, such as "${env:HOME}".
  std::string text;
  /// What the check cannot know: set when the value is the host's to choose
  /// ("asked for when VS Code starts the server").
  std::string unknowable;
  /// For an expanded environment variable that this check's environment does not set.
  bool unset = false;
};

/// A value as the host passes it on.
struct Expansion {
  /// The value with what the host expands replaced; unknowable references stay as written.
  std::string value;
  /// The references the host replaces, in order.
  std::vector<Reference> references;
  /// `${...}` forms the host leaves as they are, other than a plain `${NAME}`.
  std::vector<std::string> literal;

  /// True when some reference cannot be known here.
  bool unknowable() const;
};

/// `text` as host `rules` expands it, variables taken from `env` (HOME for the home folder).
Expansion expandFor(const HostRules& rules, std::string_view text, const bridge::EnvLookup& env);

}  // namespace check
