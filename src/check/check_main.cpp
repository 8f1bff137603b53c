// mcp-bridge-check: the set-up check, a program of its own so that the bridge keeps taking
// no arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bridge/limits.hpp"
#include "check/command_line.hpp"
#include "check/host_config_check.hpp"
#include "check/print_config.hpp"
#include "check/quoting.hpp"
#include "check/setup_check.hpp"
#include "transport/core_dumps.hpp"
#include "transport/descriptor_io.hpp"
#include "transport/self_path.hpp"

namespace {

std::string environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

void writeOut(std::string_view text) { (void)transport::writeAll(STDOUT_FILENO, text); }
void writeError(std::string_view text) { (void)transport::writeAll(STDERR_FILENO, text); }

// The check's time limits; a test build takes them from MCPB_TESTING_LIMITS (dial, ping and
// other, the last for tools/list, in milliseconds), so that tests can tell a check that ends
// with its last step from one that waits for a limit.
check::CheckLimits chosenLimits() {
#if defined(MCPB_TESTING_LIMITS)
  const bridge::Limits limits = bridge::testingLimitsOrExit();
  return check::CheckLimits{limits.dial, limits.timeouts.ping, limits.timeouts.other};
#else
  return {};
#endif
}

// The mcp-bridge installed next to this program, which every way of installing puts there.
std::optional<std::string> bridgeBeside(const char* argv0) {
  const auto self = transport::executablePath(argv0);
  if (!self) return std::nullopt;
  return (std::filesystem::path(*self).parent_path() / "mcp-bridge").string();
}

// The snippet on standard output, alone, so that it can go to a file; what to know about
// it on standard error.
void printConfig(check::Host host, const std::optional<std::string>& bridge) {
  struct stat info {};
  const bool bridgeThere = bridge && ::stat(bridge->c_str(), &info) == 0;
  const check::HostSnippet snippet = check::hostSnippet(host, bridgeThere ? bridge : std::nullopt, environmentVariable);
  writeOut(snippet.json);
  if (bridge && !bridgeThere) {
    writeError(fmt::format("mcp-bridge-check: no mcp-bridge next to this program (at {}): write its full path in "
                           "\"command\"\n",
                           check::visiblyQuoted(*bridge)));
  }
  if (snippet.hasPlaceholders) {
    writeError("mcp-bridge-check: replace the values in capitals with the full paths your Velmarin app shows\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream must not lend its number to a descriptor opened later.
  if (transport::openClosedStandardStreams()) return check::kExitFailure;
  transport::disableCoreDumps();
  auto command = check::parseCommandLine(argc, argv);
  if (!command) {
    (void)transport::writeAll(STDERR_FILENO, check::usageErrorText(command.error()));
    return check::kExitUsage;
  }
  switch (command->command) {
    case check::Command::Help:
      writeOut(check::helpText());
      return check::kExitSuccess;
    case check::Command::Version:
      writeOut(check::versionText());
      return check::kExitSuccess;
    case check::Command::PrintConfig:
      printConfig(command->host, bridgeBeside(argv[0]));
      return check::kExitSuccess;
    case check::Command::HostConfig: {
      const check::HostConfigRequest request{command->file, command->entry};
      return check::runHostConfigCheck(request, environmentVariable, bridgeBeside(argv[0]), writeOut, chosenLimits())
                 ? check::kExitSuccess
                 : check::kExitFailure;
    }
    case check::Command::Check:
      break;
  }
  return check::runSetupCheck(environmentVariable, writeOut, chosenLimits()) ? check::kExitSuccess
                                                                             : check::kExitFailure;
}
