// The mcp-bridge process: configuration from the environment, one event loop, and the exit
// status. It takes no arguments: a host may pass any, and they change nothing. Only a person
// at a terminal gets an answer to --help and --version.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "bridge/program.hpp"
#include "bridge/run_bridge.hpp"
#include "mcpb_version.hpp"

namespace {

// The text "@(#)mcp-bridge <version>" in this program's file, in the form what(1) finds:
// mcp-bridge-check reads it to tell that a host's "command" is an mcp-bridge, and which,
// without running it (the bridge takes no arguments, so it cannot be asked). Nothing refers
// to it; `used` keeps it through the compiler and through the macOS linker's dead stripping.
constexpr std::string_view kMarkPrefix = "@(#)mcp-bridge ";
constexpr auto versionMark() {
  std::array<char, kMarkPrefix.size() + mcpb::kVersion.size() + 1> mark{};  // and a NUL
  std::copy(kMarkPrefix.begin(), kMarkPrefix.end(), mark.begin());
  std::copy(mcpb::kVersion.begin(), mcpb::kVersion.end(), mark.begin() + kMarkPrefix.size());
  return mark;
}
[[gnu::used]] constexpr auto kVersionMark = versionMark();

}  // namespace

// The tests' build of this program (tests/support/bridge_testing_main.cpp) differs only in
// the limits it runs with.
int main(int argc, char** argv) {
  if (auto answered = bridge::answerPersonAtTerminal({argv + 1, static_cast<std::size_t>(argc - 1)})) return *answered;
  return bridge::runAsProgram([] { bridge::runBridge(bridge::setupFromEnvironment()); });
}
