// The mcp-bridge process around its run: what comes before anything else, the run that the
// environment describes, and a failure outside any request as a fatal line. The product's
// main and the tests' build of it (which shrinks the limits) share all of it.
#pragma once

#include <optional>
#include <span>

#include "bridge/run_bridge.hpp"

namespace bridge {

/// What a person who typed `mcp-bridge --help` or `mcp-bridge --version` at a terminal asks
/// for: writes the answer to standard output and returns the exit status; nullopt when the
/// run goes on. Only when standard input is a terminal: hosts never give the bridge one,
/// and whatever arguments they pass change nothing.
std::optional<int> answerPersonAtTerminal(std::span<char* const> args);

/// The run that this process's environment describes, with the product's limits: the
/// standard streams, VELMARIN_SOCKET_PATH and VELMARIN_TOKEN_PATH (whose file must hold a
/// token now), VELMARIN_BRIDGE_LOG and VELMARIN_BRIDGE_CONNECT (an unknown value is logged
/// at start and changes nothing). Ends the process with the fatal line when the
/// configuration cannot be read; a person at a terminal without the variables is first
/// told in one line where to look. Leaves no trace of the token on the stack below it.
RunSetup setupFromEnvironment();

/// The process's main: readies the standard streams (a closed one must not lend its number
/// to the loop's own descriptors), makes transport's fatal failures end with the fatal line,
/// turns core dumps off, then calls `run`, which ends the process (see runBridge). A failure
/// that escapes `run` (no memory left for the loop itself, say) ends it with the fatal line
/// and status 1, never with an abort. Returns 1 only when a standard stream cannot be made
/// safe.
int runAsProgram(void (*run)());

}  // namespace bridge
