// mcp-bridge-check: the set-up check, a program of its own so that the bridge keeps taking
// no arguments.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/command_line.hpp"
#include "bridge/setup_check.hpp"
#include "transport/descriptor_io.hpp"

namespace {

std::string environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

void writeOut(std::string_view text) { (void)transport::writeAll(STDOUT_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream must not lend its number to a descriptor opened later.
  if (transport::openClosedStandardStreams()) return bridge::kExitFailure;
  auto command = bridge::parseCommandLine(argc, argv);
  if (!command) {
    (void)transport::writeAll(STDERR_FILENO, bridge::usageErrorText(command.error()));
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
