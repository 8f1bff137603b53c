// A host's configuration file, read by that host's rules (host_rules.hpp): where its server
// entries are, whether it holds what the host refuses, and which entry the host would use
// when a name is given twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "check/commented_json.hpp"
#include "check/host_rules.hpp"

namespace check {

/// One server entry of a host's file.
struct HostEntry {
  /// Its key in the table.
  std::string name;
  /// Where the table is in the file: "mcpServers", "mcp.servers", "projects[\"/p\"].mcpServers".
  std::string place;
  /// Its value as JSON text, comments blanked (an object, unless the file is wrong): the
  /// last of the values given under its name, as JSON.parse keeps.
  std::string json;
  /// How many times its table names it.
  std::size_t times = 1;
};

/// How the host of a file was told.
enum class HostKnownBy {
  /// --host.
  option,
  /// The file's name and folder.
  fileName,
  /// The tables the file holds.
  shape,
  /// Nothing told it: the strictest host's rules (Claude Desktop's) are used.
  strictest,
};

/// A host's file as its host reads it.
struct HostFile {
  /// The host whose rules apply.
  HostId host = HostId::claudeDesktop;
  /// How it was told.
  HostKnownBy knownBy = HostKnownBy::strictest;
  /// The entries, in the file's order (a table's entries by the place of their first name).
  std::vector<HostEntry> entries;
  /// The first comment, trailing comma or byte-order mark, and where (line, column).
  std::optional<LenientSpot> lenient;
  /// Where `lenient` is.
  TextPosition lenientAt;
};

/// Why a host's file gives no entry to check: what is wrong, and what to do.
struct HostFileError {
  /// One line, every path in it quoted.
  std::string finding;
  /// What to do; empty when the finding says it.
  std::string advice;
};

/// The largest host's file read, in bytes.
inline constexpr std::size_t kMaxHostFileSize = 16 * 1024 * 1024;

/// Reads the file at `path` (a regular file of at most kMaxHostFileSize bytes) by the rules
/// of `host`, or of the host its name or shape tells. Fails for a file that cannot be read,
/// is not JSON even with comments (the error's place as a line and a column), or holds no
/// table of its host.
tl::expected<HostFile, HostFileError> readHostFile(const std::string& path, std::optional<HostId> host);

/// readHostFile on a file's text; `path` only names it in findings.
tl::expected<HostFile, HostFileError> readHostText(std::string_view text, const std::string& path,
                                                   std::optional<HostId> host);

/// The entry named `name`; without a name, the one entry whose "command" is an mcp-bridge
/// by its file name. Fails, naming the entries there are, when there is none or, without a
/// name, more than one.
tl::expected<HostEntry, HostFileError> selectEntry(std::vector<HostEntry> entries, const std::string& path,
                                                   const std::optional<std::string>& name);

/// The decoded "command" of an entry (Zed's older form nests it as "command": {"path"}); nullopt
/// when it has none that is a string.
std::optional<std::string> commandOf(const HostEntry& entry);

}  // namespace check
