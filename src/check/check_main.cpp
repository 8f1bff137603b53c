// mcp-bridge-check: the set-up check, a program of its own so that the bridge keeps taking
// no arguments. The tests' build of it (tests/support/check_testing_main.cpp) differs only
// in its time limits.
#include "check/check_program.hpp"

int main(int argc, char** argv) {
  return check::runCheckProgram(argc, argv, [] { return check::CheckLimits{}; });
}
