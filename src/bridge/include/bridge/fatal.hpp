// Ending the process when it cannot go on.
#pragma once

#include <string_view>

namespace bridge {

/// Writes "[mcp-bridge] ERROR: " + message + "\n" to standard error, the message escaped as
/// in log lines (see logEscapeAt), and exits with status 1 at once: no destructors, no
/// flushing, no core. Allocates nothing (see transport::FatalLine). The program installs it
/// as transport's FatalHandler, so that transport's threads end the process with it too.
[[noreturn]] void exitFatal(std::string_view message) noexcept;

}  // namespace bridge
