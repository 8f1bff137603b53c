// mcp-bridge-check as a program: its command line, its output streams and its exit status.
// The product's main and the tests' build of it (which sets the time limits) share it.
#pragma once

#include "check/setup_check.hpp"

namespace check {

/// The check's main: readies the standard streams, reads the command line and does what it
/// asks; returns the exit status. `chooseLimits` gives the time limits of the steps that
/// wait for the app, and is called only by the commands that have such steps.
int runCheckProgram(int argc, char** argv, CheckLimits (*chooseLimits)());

}  // namespace check
