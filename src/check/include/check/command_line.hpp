// The command line of mcp-bridge-check: which command the arguments ask for, and the texts
// printed for it. (The bridge itself takes no arguments: a host may pass any, and they change
// nothing.)
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "check/host_rules.hpp"
#include "check/print_config.hpp"

namespace check {

/// Exit status of a check in which every step passed.
inline constexpr int kExitSuccess = 0;
/// Exit status of a check in which a step failed.
inline constexpr int kExitFailure = 1;
/// Exit status of a command line that could not be understood.
inline constexpr int kExitUsage = 2;

/// What the process was asked to do.
enum class Command {
  /// No arguments: check the set-up step by step and say what to fix.
  Check,
  /// `--host-config FILE [NAME]`: check an entry of a host's file as the host starts it.
  HostConfig,
  /// `--print-config HOST`: print a host's entry for the bridge.
  PrintConfig,
  /// `--help` or `-h`: print the help text.
  Help,
  /// `--version`: print the name and version.
  Version,
};

/// A command and what it works on.
struct CommandLine {
  /// What to do.
  Command command = Command::Check;
  /// HostConfig: the host's file.
  std::string file;
  /// HostConfig: the entry's name, when given.
  std::optional<std::string> entry;
  /// HostConfig: the host that reads the file (--host), when given.
  std::optional<HostId> fileHost;
  /// PrintConfig: the host.
  Host host = Host::claude;
};

/// Why a command line names no command: an unknown option or a stray argument.
struct UsageError {
  /// One line, without line feed, such as "unknown option '--verbose'".
  std::string message;
};

/// The command that `argv[1..argc)` asks for. The first unknown option or stray argument,
/// an option without its value, or two commands are an error; otherwise `--help` wins over
/// any other. After `--host-config FILE`, a word that does not start with "-" is NAME.
tl::expected<CommandLine, UsageError> parseCommandLine(int argc, const char* const* argv);

/// The text of `--help`.
std::string helpText();
/// The text of `--version`: "mcp-bridge-check <version>" (the package's) and a line feed.
std::string versionText();
/// What a usage error prints on standard error: the problem, the usage line and a hint.
std::string usageErrorText(const UsageError& error);

}  // namespace check
