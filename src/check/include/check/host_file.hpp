// A host's configuration file: Claude Desktop's and Cursor's "mcpServers", VS Code's
// "servers", each an object of server entries by name; comments and trailing commas
// allowed, as VS Code allows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace check {

/// The object of a host's file that holds its server entries.
enum class ServerTable {
  /// "mcpServers": Claude Desktop, Cursor.
  mcpServers,
  /// "servers": VS Code, whose entries name their "type".
  servers,
};

/// The table's key in the file.
std::string_view tableKey(ServerTable table);
/// The hosts whose files use the table, for the report.
std::string_view tableHosts(ServerTable table);

/// One server entry of a host's file.
struct HostEntry {
  /// Its key in the table.
  std::string name;
  /// The table it is in.
  ServerTable table = ServerTable::mcpServers;
  /// Its value as JSON text, comments blanked (an object, unless the file is wrong).
  std::string json;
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

/// The entries of both tables of the file at `path` ("mcpServers" first). Fails for a
/// file that cannot be read, is not JSON (the error's place as a line and a column), or
/// holds neither table.
tl::expected<std::vector<HostEntry>, HostFileError> readHostFile(const std::string& path);

/// The entry named `name`; without a name, the one entry whose "command" is an mcp-bridge
/// by its file name. Fails, naming the entries there are, when there is none or, without a
/// name, more than one.
tl::expected<HostEntry, HostFileError> selectEntry(std::vector<HostEntry> entries, const std::string& path,
                                                   const std::optional<std::string>& name);

/// The decoded "command" of an entry; nullopt when it has none that is a string.
std::optional<std::string> commandOf(const HostEntry& entry);

}  // namespace check
