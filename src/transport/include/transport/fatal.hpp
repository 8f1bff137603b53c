// Ending the process from transport's own threads, which have no caller to fail.
#pragma once

#include <string_view>

namespace transport {

/// Ends the process with a message; the program installs one that writes its fatal line.
using FatalHandler = void (*)(std::string_view message) noexcept;

/// Makes `handler` the way fatal() ends the process; called once, at the start.
void setFatalHandler(FatalHandler handler) noexcept;

/// Ends the process through the installed handler (by default: the message on standard
/// error, then exit status 1) for a failure outside any request, such as memory running
/// out on a stream's thread.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace transport
