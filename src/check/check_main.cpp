// mcp-bridge-check: the set-up check, a program of its own so that the bridge keeps taking
// no arguments.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/limits.hpp"
#include "check/command_line.hpp"
#include "check/setup_check.hpp"
#include "transport/core_dumps.hpp"
#include "transport/descriptor_io.hpp"

namespace {

std::string environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

void writeOut(std::string_view text) { (void)transport::writeAll(STDOUT_FILENO, text); }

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
  switch (*command) {
    case check::Command::Help:
      writeOut(check::helpText());
      return check::kExitSuccess;
    case check::Command::Version:
      writeOut(check::versionText());
      return check::kExitSuccess;
    case check::Command::Check:
      break;
  }
  return check::runSetupCheck(environmentVariable, writeOut, chosenLimits()) ? check::kExitSuccess
                                                                             : check::kExitFailure;
}
