// The command line: which command the arguments ask for, and the texts printed for it.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace bridge {

/// Exit status of a clean end, and of --check when every step passed.
inline constexpr int kExitSuccess = 0;
/// Exit status of a fatal start-up error, and of --check when a step failed.
inline constexpr int kExitFailure = 1;
/// Exit status of a command line that could not be understood.
inline constexpr int kExitUsage = 2;

/// What the process was asked to do.
enum class Command {
  /// No arguments: serve MCP on the standard streams.
  Serve,
  /// `--help` or `-h`: print the help text.
  Help,
  /// `--version`: print the name and version.
  Version,
  /// `--check`: check the set-up step by step and say what to fix.
  Check,
};

/// Why a command line names no command: an unknown option, a stray argument, or two commands.
struct UsageError {
  /// One line, without line feed, such as "unknown option '--verbose'".
  std::string message;
};

/// The command that `argv[1..argc)` asks for. The first unknown option or stray argument is
/// an error; otherwise `--help` wins over the other options, and two others are an error.
tl::expected<Command, UsageError> parseCommandLine(int argc, const char* const* argv);

/// The text of `--help`.
std::string helpText();
/// The text of `--version`: "mcp-bridge <version>" and a line feed.
std::string versionText();
/// What a usage error prints on standard error: the problem, the usage line and a hint.
std::string usageErrorText(const UsageError& error);

}  // namespace bridge
