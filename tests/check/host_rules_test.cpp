#include "check/host_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace check {
namespace {

std::string fakeEnv(std::string_view name) {
  if (name == "HOME") return "/home/you";
  if (name == "SOCK") return "/run/app.sock";
  return {};
}

struct ExpansionCase {
  std::string name;
  HostId host;
  std::string text;
  std::string value;                    // what the host passes on
  std::vector<std::string> unknowable = {};  // references only the host can know
  std::vector<std::string> unset = {};       // references to variables not set here
  std::vector<std::string> literal = {};     // ${...} the host leaves as written
};

// Each host expands its own forms and leaves the others' as written.
TEST(HostRules, EachHostExpandsItsOwnForms) {
  const ExpansionCase cases[] = {
      {"ClaudeDesktopNothing", HostId::claudeDesktop, "${env:SOCK}", "${env:SOCK}", {}, {}, {"${env:SOCK}"}},
      {"ClaudeDesktopLeavesAPlainNameToThePathCheck", HostId::claudeDesktop, "${HOME}/s", "${HOME}/s", {}, {}, {}},
      {"VsCodeHomeAndEnvironment", HostId::vscode, "${userHome}/x${/}${env:SOCK}", "/home/you/x//run/app.sock"},
      {"VsCodeInput", HostId::vscode, "${input:token}", "${input:token}", {"${input:token}"}},
      {"VsCodeWorkspace", HostId::vscode, "${workspaceFolder}/s", "${workspaceFolder}/s", {"${workspaceFolder}"}},
      {"VsCodeUnsetVariable", HostId::vscode, "${env:NOPE}/s", "/s", {}, {"${env:NOPE}"}},
      {"VsCodeUnknownForm", HostId::vscode, "${config:x}", "${config:x}", {}, {}, {"${config:x}"}},
      {"CursorHasNoInputs", HostId::cursor, "${input:token}", "${input:token}", {}, {}, {"${input:token}"}},
      // A plain ${NAME} left as written is the path check's to report, with the path in full.
      {"WindsurfEnvironmentOnly", HostId::windsurf, "${env:SOCK} ${userHome}", "/run/app.sock ${userHome}"},
      {"ClaudeCodeName", HostId::claudeCode, "${SOCK}", "/run/app.sock"},
      {"ClaudeCodeDefault", HostId::claudeCode, "${NOPE:-/tmp/s}", "/tmp/s"},
      {"ClaudeCodeSetWinsOverDefault", HostId::claudeCode, "${SOCK:-/tmp/s}", "/run/app.sock"},
      {"ClaudeCodeUnsetStays", HostId::claudeCode, "${NOPE}/s", "${NOPE}/s", {}, {"${NOPE}"}},
      {"ClaudeCodeLeavesEditorForms", HostId::claudeCode, "${env:SOCK}", "${env:SOCK}", {}, {}, {"${env:SOCK}"}},
      {"ZedNothing", HostId::zed, "${env:SOCK}", "${env:SOCK}", {}, {}, {"${env:SOCK}"}},
      {"UnclosedIsText", HostId::vscode, "/a${env:SOCK", "/a${env:SOCK"},
  };
  for (const ExpansionCase& c : cases) {
    const Expansion expansion = expandFor(rulesOf(c.host), c.text, fakeEnv);
    EXPECT_EQ(expansion.value, c.value) << c.name;
    std::vector<std::string> unknowable;
    std::vector<std::string> unset;
    for (const Reference& reference : expansion.references) {
      if (!reference.unknowable.empty()) unknowable.push_back(reference.text);
      if (reference.unset) unset.push_back(reference.text);
    }
    EXPECT_EQ(unknowable, c.unknowable) << c.name;
    EXPECT_EQ(unset, c.unset) << c.name;
    EXPECT_EQ(expansion.literal, c.literal) << c.name;
  }
}

// A file's name and folder tell its host where only one host uses them.
TEST(HostRules, FileNameTellsTheHost) {
  const std::pair<std::string, std::optional<HostId>> cases[] = {
      {"/Users/you/Library/Application Support/Claude/claude_desktop_config.json", HostId::claudeDesktop},
      {"/home/you/.cursor/mcp.json", HostId::cursor},
      {"/work/.vscode/mcp.json", HostId::vscode},
      {"/home/you/.config/Code/User/mcp.json", HostId::vscode},
      {"/home/you/.config/Code/User/settings.json", HostId::vscode},
      {"/work/.mcp.json", HostId::claudeCode},
      {"/home/you/.claude.json", HostId::claudeCode},
      {"/home/you/.config/zed/settings.json", HostId::zed},
      {"/home/you/.codeium/windsurf/mcp_config.json", HostId::windsurf},
      {"/tmp/mcp.json", std::nullopt},
      {"settings.json", std::nullopt},
  };
  for (const auto& [path, host] : cases) EXPECT_EQ(hostByFileName(path), host) << path;
}

}  // namespace
}  // namespace check
