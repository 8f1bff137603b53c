// mcp-bridge as tests run it: the product's program (src/main.cpp) with the limits that
// MCPB_TESTING_LIMITS sets, so that tests of time limits and bounds run in milliseconds.
#include "bridge/program.hpp"
#include "bridge/run_bridge.hpp"
#include "testing_limits.hpp"

int main(int argc, char** argv) {
  if (auto answered = bridge::answerPersonAtTerminal({argv + 1, static_cast<std::size_t>(argc - 1)})) return *answered;
  return bridge::runAsProgram([] {
    bridge::RunSetup setup = bridge::setupFromEnvironment();
    setup.limits = testsupport::limitsFromEnvironmentOrExit();
    bridge::runBridge(std::move(setup));
  });
}
