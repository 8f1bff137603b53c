#include "check/print_config.hpp"

#include <fmt/format.h>

#include "bridge/start_options.hpp"
#include "json/writer.hpp"

namespace check {

namespace {

constexpr std::string_view kSocketVariable = "VELMARIN_SOCKET_PATH";
constexpr std::string_view kTokenVariable = "VELMARIN_TOKEN_PATH";

// What a placeholder says: they are in capitals, so that none passes for a path.
constexpr std::string_view kBridgePlaceholder = "FULL PATH OF mcp-bridge";
constexpr std::string_view kSocketPlaceholder = "FULL PATH OF THE VELMARIN APP'S SOCKET";
constexpr std::string_view kTokenPlaceholder = "FULL PATH OF THE VELMARIN APP'S TOKEN FILE";

std::string quoted(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

}  // namespace

std::optional<Host> hostNamed(std::string_view name) {
  if (name == "claude") return Host::claude;
  if (name == "cursor") return Host::cursor;
  if (name == "vscode") return Host::vscode;
  return std::nullopt;
}

HostSnippet hostSnippet(Host host, const std::optional<std::string>& bridgePath, const bridge::EnvLookup& env) {
  HostSnippet snippet;
  // The value of a variable, or its placeholder.
  const auto valueOr = [&snippet, &env](std::string_view name, std::string_view placeholder) {
    std::string value = env(name);
    if (!value.empty()) return value;
    snippet.hasPlaceholders = true;
    return std::string(placeholder);
  };
  std::string variables = fmt::format("        {}: {},\n        {}: {}", quoted(kSocketVariable),
                                      quoted(valueOr(kSocketVariable, kSocketPlaceholder)), quoted(kTokenVariable),
                                      quoted(valueOr(kTokenVariable, kTokenPlaceholder)));
  for (std::string_view optional : {bridge::kConnectVariable, bridge::kLogVariable}) {
    if (const std::string value = env(optional); !value.empty()) {
      variables += fmt::format(",\n        {}: {}", quoted(optional), quoted(value));
    }
  }
  if (!bridgePath) snippet.hasPlaceholders = true;
  const bool vscode = host == Host::vscode;
  snippet.json = fmt::format(R"({{
  "{}": {{
    "velmarin": {{{}
      "command": {},
      "env": {{
{}
      }}
    }}
  }}
}}
)",
                             vscode ? "servers" : "mcpServers", vscode ? "\n      \"type\": \"stdio\"," : "",
                             quoted(bridgePath ? *bridgePath : kBridgePlaceholder), variables);
  return snippet;
}

}  // namespace check
