#include "check/host_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace check {

namespace {

// Each host's rules, from its own documentation:
// - Claude Desktop reads its file with JSON.parse: a comment, a trailing comma or a
//   byte-order mark makes it refuse the whole file ("There was an error reading or parsing
//   claude_desktop_config.json"); it expands nothing.
// - VS Code reads JSON with comments, and expands its predefined variables and
//   ${input:ID}, which it asks for when it starts the server; "type" is required.
// - Cursor expands ${env:NAME}, ${userHome} and ${workspaceFolder}; an entry can be
//   "disabled".
// - Claude Code expands ${NAME} and ${NAME:-default} in .mcp.json; an unset ${NAME} stays.
// - Zed reads its settings as JSON with comments; "enabled": false switches a server off.
// - Windsurf expands ${env:NAME}; an entry can be "disabled".
// Where a host's documentation says nothing of comments, the check warns about them.
const std::vector<HostRules> kHosts = {
    {HostId::claudeDesktop, "Claude Desktop", "claude", Leniency::refused, Variables::none, Switch::none, false},
    {HostId::cursor, "Cursor", "cursor", Leniency::undocumented, Variables::editor, Switch::disabledTrue, false},
    {HostId::vscode, "VS Code", "vscode", Leniency::accepted, Variables::editor, Switch::none, true},
    {HostId::claudeCode, "Claude Code", "claude-code", Leniency::undocumented, Variables::shell, Switch::none, false},
    {HostId::zed, "Zed", "zed", Leniency::accepted, Variables::none, Switch::enabledFalse, false},
    {HostId::windsurf, "Windsurf", "windsurf", Leniency::undocumented, Variables::envOnly, Switch::disabledTrue,
     false},
};

bool isNameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

bool isName(std::string_view text) {
  if (text.empty() || !isNameChar(text.front(), true)) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return isNameChar(c, false); });
}

std::string_view fileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name of the folder that holds the file, or empty.
std::string_view folderName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return fileName(path.substr(0, slash));
}

// What a reference of an editor's form stands for; nullopt when the host leaves it.
struct Meaning {
  std::optional<std::string> value;  // unset: the host leaves the text as it is
  Reference reference;
};

std::optional<Meaning> editorMeaning(const HostRules& rules, std::string_view body, std::string text,
                                     const bridge::EnvLookup& env) {
  if (body.starts_with("env:") && isName(body.substr(4))) {
    std::string value = env(body.substr(4));
    const bool unset = value.empty();
    return Meaning{std::move(value), Reference{std::move(text), {}, unset}};
  }
  if (rules.variables == Variables::envOnly) return std::nullopt;
  if (body == "userHome") {
    std::string home = env("HOME");
    const bool unset = home.empty();
    return Meaning{std::move(home), Reference{std::move(text), {}, unset}};
  }
  if (body == "pathSeparator" || body == "/") return Meaning{std::string("/"), Reference{std::move(text), {}, false}};
  if (body == "workspaceFolder" || body == "workspaceFolderBasename") {
    return Meaning{std::nullopt,
                   Reference{std::move(text), fmt::format("it depends on the folder open in {}", rules.name)}};
  }
  if (rules.id == HostId::vscode && body.starts_with("input:")) {
    return Meaning{std::nullopt,
                   Reference{std::move(text), fmt::format("{} asks for it when it starts the server", rules.name)}};
  }
  return std::nullopt;
}

std::optional<Meaning> shellMeaning(std::string_view body, std::string text, const bridge::EnvLookup& env) {
  const std::size_t dash = body.find(":-");
  const std::string_view name = body.substr(0, dash);
  if (!isName(name)) return std::nullopt;
  std::string value = env(name);
  if (dash != std::string_view::npos) {
    if (value.empty()) value = std::string(body.substr(dash + 2));
    return Meaning{std::move(value), Reference{std::move(text), {}, false}};
  }
  if (value.empty()) return Meaning{std::nullopt, Reference{std::move(text), {}, true}};  // stays as written
  return Meaning{std::move(value), Reference{std::move(text), {}, false}};
}

std::optional<Meaning> meaningOf(const HostRules& rules, std::string_view body, std::string text,
                                 const bridge::EnvLookup& env) {
  switch (rules.variables) {
    case Variables::none:
      return std::nullopt;
    case Variables::editor:
    case Variables::envOnly:
      return editorMeaning(rules, body, std::move(text), env);
    case Variables::shell:
      return shellMeaning(body, std::move(text), env);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<HostRules>& allHostRules() { return kHosts; }

const HostRules& rulesOf(HostId id) {
  return *std::find_if(kHosts.begin(), kHosts.end(), [id](const HostRules& rules) { return rules.id == id; });
}

std::optional<HostId> hostOption(std::string_view option) {
  for (const HostRules& rules : kHosts) {
    if (rules.option == option) return rules.id;
  }
  return std::nullopt;
}

std::string hostOptionList() {
  std::string list;
  for (const HostRules& rules : kHosts) {
    if (!list.empty()) list += ", ";
    list += rules.option;
  }
  return list;
}

std::optional<HostId> hostByFileName(std::string_view path) {
  const std::string_view name = fileName(path);
  const std::string_view folder = folderName(path);
  if (name == "claude_desktop_config.json") return HostId::claudeDesktop;
  if (name == ".mcp.json" || name == ".claude.json") return HostId::claudeCode;
  if (name == "mcp_config.json" && folder == "windsurf") return HostId::windsurf;
  if (name == "mcp.json" && folder == ".cursor") return HostId::cursor;
  if (name == "mcp.json" && (folder == ".vscode" || folder == "User")) return HostId::vscode;
  if (name == "settings.json" && folder == "zed") return HostId::zed;
  if (name == "settings.json" && (folder == ".vscode" || folder == "User")) return HostId::vscode;
  return std::nullopt;
}

bool Expansion::unknowable() const {
  return std::any_of(references.begin(), references.end(),
                     [](const Reference& reference) { return !reference.unknowable.empty(); });
}

Expansion expandFor(const HostRules& rules, std::string_view text, const bridge::EnvLookup& env) {
  Expansion expansion;
  std::size_t done = 0;
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", done)) {
    const std::size_t close = text.find('}', at + 2);
    if (close == std::string_view::npos) break;
    const std::string_view body = text.substr(at + 2, close - at - 2);
    std::string written(text.substr(at, close + 1 - at));
    expansion.value.append(text.substr(done, at - done));
    done = close + 1;
    auto meaning = meaningOf(rules, body, written, env);
    if (!meaning) {
      if (!isName(body)) expansion.literal.push_back(written);
      expansion.value += written;
      continue;
    }
    expansion.value += meaning->value ? *meaning->value : written;
    expansion.references.push_back(std::move(meaning->reference));
  }
  expansion.value.append(text.substr(done));
  return expansion;
}

}  // namespace check
