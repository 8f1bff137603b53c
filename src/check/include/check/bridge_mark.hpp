// Whether a program file is an mcp-bridge, and which version, told without running it: the
// bridge takes no arguments (a host may pass any), so it cannot be asked. Its file holds
// the mark "@(#)mcp-bridge <version>" and a NUL (src/main.cpp), as what(1) reads such marks.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

namespace check {

/// How far into a file the mark is looked for. The release mcp-bridge holds it about 1.3 MiB
/// in (2.2 MiB in all, measured with g++ 12 -O2); a bound far above that still ends the read
/// of a huge or sparse file within a fraction of a second.
inline constexpr std::size_t kMaxMarkSearch = 64u << 20;

/// What a program file says of itself.
struct BridgeMark {
  /// The version in the first mcp-bridge mark; nullopt when what was read holds none.
  std::optional<std::string> version;
  /// True when the file starts with "#!": a script, which may start an mcp-bridge.
  bool script = false;
  /// True when the file is longer than what was read.
  bool beyondBound = false;
};

/// Why the file could not be read.
enum class MarkFailure {
  /// open() failed: `cause` says why (EACCES for a program that may only be run).
  open,
  /// It is not a regular file, as its descriptor says.
  notRegularFile,
  /// fstat() or read() failed.
  read,
};

/// A MarkFailure and the system's error.
struct MarkError {
  /// Which step failed.
  MarkFailure failure;
  /// The system's error; empty for notRegularFile.
  std::error_code cause;
};

/// Reads the file at `path` as the token file is read: opened without waiting (a FIFO put in
/// its place cannot block), its type taken from the descriptor, a regular file only, at most
/// `bound` bytes.
tl::expected<BridgeMark, MarkError> bridgeMarkIn(const std::string& path, std::size_t bound = kMaxMarkSearch);

}  // namespace check
