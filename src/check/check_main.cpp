// mcp-bridge-check: the set-up check, a program of its own so that the bridge keeps taking
// no arguments.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "check/command_line.hpp"
#include "check/setup_check.hpp"
#include "bridge/stdio.hpp"

namespace {

std::string environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

void writeOut(std::string_view text) { (void)bridge::writeAll(STDOUT_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  auto command = bridge::parseCommandLine(argc, argv);
  if (!command) {
    (void)bridge::writeAll(STDERR_FILENO, bridge::usageErrorText(command.error()));
    return bridge::kExitUsage;
  }
  switch (*command) {
    case bridge::Command::Help:
      writeOut(bridge::helpText());
      return bridge::kExitSuccess;
    case bridge::Command::Version:
      writeOut(bridge::versionText());
      return bridge::kExitSuccess;
    case bridge::Command::Check:
      break;
  }
  return bridge::runSetupCheck(environmentVariable, writeOut) ? bridge::kExitSuccess : bridge::kExitFailure;
}
