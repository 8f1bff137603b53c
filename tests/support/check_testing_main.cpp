// mcp-bridge-check as tests run it: the product's program (src/check/check_main.cpp) with the
// time limits that MCPB_TESTING_LIMITS sets (dial, ping and other, the last for tools/list,
// in milliseconds), so that tests can tell a check that ends with its last step from one
// that waits for a limit.
#include "check/check_program.hpp"
#include "testing_limits.hpp"

int main(int argc, char** argv) {
  return check::runCheckProgram(argc, argv, [] {
    const bridge::Limits limits = testsupport::limitsFromEnvironmentOrExit();
    return check::CheckLimits{limits.dial, limits.timeouts.ping, limits.timeouts.other};
  });
}
