// mcp-bridge-check --print-config: a host's configuration of the bridge, ready to paste.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/config.hpp"

namespace check {

/// A host whose file --print-config writes.
enum class Host {
  /// Claude Desktop: "mcpServers".
  claude,
  /// Cursor: "mcpServers".
  cursor,
  /// VS Code: "servers", with "type": "stdio".
  vscode,
};

/// The host named `name` on the command line ("claude", "cursor" or "vscode").
std::optional<Host> hostNamed(std::string_view name);

/// A host's file holding the one entry "velmarin".
struct HostSnippet {
  /// The file's JSON text, indented, with a line feed at the end.
  std::string json;
  /// True when some value is a placeholder in capitals, to be replaced by hand.
  bool hasPlaceholders = false;
};

/// The file for `host` whose entry runs `bridgePath` (a placeholder when unset) with the
/// variables that `env` sets, verbatim: the socket and token paths (placeholders when
/// unset), and VELMARIN_BRIDGE_LOG and VELMARIN_BRIDGE_CONNECT when set.
HostSnippet hostSnippet(Host host, const std::optional<std::string>& bridgePath, const bridge::EnvLookup& env);

}  // namespace check
