#include "check/check_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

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

namespace check {

int runCheckProgram(int argc, char** argv, CheckLimits (*chooseLimits)()) {
  // A closed standard stream must not lend its number to a descriptor opened later.
  if (transport::openClosedStandardStreams()) return kExitFailure;
  transport::disableCoreDumps();
  auto command = parseCommandLine(argc, argv);
  if (!command) {
    (void)transport::writeAll(STDERR_FILENO, usageErrorText(command.error()));
    return kExitUsage;
  }
  switch (command->command) {
    case Command::Help:
      writeOut(helpText());
      return kExitSuccess;
    case Command::Version:
      writeOut(versionText());
      return kExitSuccess;
    case Command::PrintConfig:
      printConfig(command->host, bridgeBeside(argv[0]));
      return kExitSuccess;
    case Command::HostConfig: {
      const HostConfigRequest request{command->file, command->entry, command->fileHost};
      return runHostConfigCheck(request, environmentVariable, bridgeBeside(argv[0]), writeOut, chooseLimits())
                 ? kExitSuccess
                 : kExitFailure;
    }
    case Command::Check:
      break;
  }
  return runSetupCheck(environmentVariable, writeOut, chooseLimits()) ? kExitSuccess : kExitFailure;
}

}  // namespace check
