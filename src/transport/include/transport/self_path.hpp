// Where the running program's file is, so that a program can name a sibling installed
// beside it (mcp-bridge-check names the mcp-bridge next to it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace transport {

/// The absolute path of the running program's file: as the system tells it where it can
/// (Linux, macOS), otherwise from `argv0` (see executablePathFromArgv0). nullopt when
/// neither way finds it.
std::optional<std::string> executablePath(const char* argv0);

/// The first folder of `searchPath` (a PATH value: folders separated by ":", an empty one
/// meaning the current folder) that holds an executable `name`: that folder joined with
/// `name`. nullopt when none does.
std::optional<std::string> findInSearchPath(std::string_view searchPath, std::string_view name);

/// The program's path from `argv[0]` alone: a name with a slash counts from the current
/// folder; a bare name is looked up in PATH, as the shell that started it did. nullopt when
/// `argv0` is empty or found nowhere.
std::optional<std::string> executablePathFromArgv0(const char* argv0);

}  // namespace transport
