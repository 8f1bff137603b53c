// Whether a program file is an mcp-bridge, and which version, told without running it: the
// bridge takes no arguments (a host may pass any), so it cannot be asked. Its file holds
// the mark "@(#)mcp-bridge <version>" and a NUL (src/main.cpp), as what(1) reads such marks.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace check {

/// The version in the first mcp-bridge mark of the file at `path`; nullopt when the file
/// holds none. Reads the whole file when it holds none. Fails when it cannot be read.
tl::expected<std::optional<std::string>, std::error_code> bridgeVersionIn(const std::string& path);

}  // namespace check
