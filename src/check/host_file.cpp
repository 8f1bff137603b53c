#include "check/host_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "bridge/config.hpp"
#include "check/commented_json.hpp"
#include "check/path_form.hpp"
#include "check/quoting.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace check {

namespace {

constexpr std::string_view kBridgeName = "mcp-bridge";

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

HostFileError cannotRead(const std::string& path, int err) {
  return HostFileError{fmt::format("cannot read {}: {}", visiblyQuoted(path), std::strerror(err)), {}};
}

// The whole file, which must be a regular one (a FIFO would never end) of a sane size.
tl::expected<std::string, HostFileError> readWholeFile(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return tl::unexpected(cannotRead(path, errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return tl::unexpected(cannotRead(path, errno));
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(HostFileError{
        fmt::format("{} is {}, not a host's configuration file", visiblyQuoted(path), fileKind(info.st_mode)), {}});
  }
  if (static_cast<std::size_t>(info.st_size) > kMaxHostFileSize) {
    return tl::unexpected(HostFileError{
        fmt::format("{} is larger than {} bytes: not a host's configuration file", visiblyQuoted(path),
                    kMaxHostFileSize),
        {}});
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(cannotRead(path, errno));
    if (n == 0) break;  // it shrank meanwhile
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

HostFileError notJson(const std::string& path, std::string_view text, const json::ParseError& error) {
  const TextPosition at = positionAt(text, error.offset);
  return HostFileError{fmt::format("{} is not valid JSON at line {}, column {}: {}", visiblyQuoted(path), at.line,
                                   at.column, error.problem()),
                       {}};
}

// The names of `entries` in quotes, for a finding: "a", "b"; or "none".
std::string entryNames(const std::vector<HostEntry>& entries) {
  if (entries.empty()) return "none";
  std::string names;
  for (const HostEntry& entry : entries) {
    if (!names.empty()) names += ", ";
    names += visiblyQuoted(entry.name);
  }
  return names;
}

std::string nameOneAdvice(const std::string& path) {
  return fmt::format("name the entry to check: mcp-bridge-check --host-config {} NAME", shellWord(path));
}

// True when the entry's command names a file called mcp-bridge, white space around it aside.
bool runsBridge(const HostEntry& entry) {
  const auto command = commandOf(entry);
  if (!command) return false;
  const std::string_view path = bridge::trimUnicodeSpace(*command);
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kBridgeName;
}

}  // namespace

std::string_view tableKey(ServerTable table) { return table == ServerTable::servers ? "servers" : "mcpServers"; }

std::string_view tableHosts(ServerTable table) {
  return table == ServerTable::servers ? "VS Code" : "Claude Desktop, Cursor";
}

tl::expected<std::vector<HostEntry>, HostFileError> readHostFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  const std::string plain = blankCommentsAndTrailingCommas(*text);
  auto document = json::parse(plain);
  if (!document) return tl::unexpected(notJson(path, *text, document.error()));
  if (document->kind != json::Kind::Object) {
    return tl::unexpected(HostFileError{
        fmt::format("{} holds a JSON {}, not an object", visiblyQuoted(path), json::kindName(document->kind)), {}});
  }
  const auto members = json::rawTable(document->members);
  std::vector<HostEntry> entries;
  bool found = false;
  for (ServerTable table : {ServerTable::mcpServers, ServerTable::servers}) {
    const auto at = members.find(tableKey(table));
    if (at == members.end() || json::kindOf(at->second) != json::Kind::Object) continue;
    found = true;
    auto servers = json::objectMembers(at->second);
    if (!servers) continue;  // an object the reader accepted: it has members
    for (const json::Member& server : *servers) {
      entries.push_back(HostEntry{server.key, table, std::string(server.value)});
    }
  }
  if (!found) {
    return tl::unexpected(HostFileError{
        fmt::format("{} holds no \"mcpServers\" object (Claude Desktop, Cursor) and no \"servers\" object (VS Code)",
                    visiblyQuoted(path)),
        "check the file's name: is it the host's configuration of its MCP servers?"});
  }
  return entries;
}

tl::expected<HostEntry, HostFileError> selectEntry(std::vector<HostEntry> entries, const std::string& path,
                                                   const std::optional<std::string>& name) {
  if (name) {
    // A name given twice counts as the host counts it: the last one.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      if (entry->name == *name) return std::move(*entry);
    }
    return tl::unexpected(HostFileError{fmt::format("{} has no entry named {}; its entries: {}", visiblyQuoted(path),
                                                    visiblyQuoted(*name), entryNames(entries)),
                                        entries.empty() ? std::string() : nameOneAdvice(path)});
  }
  std::vector<HostEntry> bridges;
  for (HostEntry& entry : entries) {
    if (runsBridge(entry)) bridges.push_back(entry);
  }
  if (bridges.size() == 1) return std::move(bridges.front());
  if (bridges.empty()) {
    return tl::unexpected(HostFileError{
        fmt::format("no entry of {} runs a command named mcp-bridge; its entries: {}", visiblyQuoted(path),
                    entryNames(entries)),
        entries.empty() ? std::string("add one: mcp-bridge-check --print-config claude|cursor|vscode prints it")
                        : nameOneAdvice(path)});
  }
  return tl::unexpected(HostFileError{fmt::format("{} entries of {} run mcp-bridge: {}", bridges.size(),
                                                  visiblyQuoted(path), entryNames(bridges)),
                                      nameOneAdvice(path)});
}

std::optional<std::string> commandOf(const HostEntry& entry) {
  auto fields = json::objectMembers(entry.json);
  if (!fields) return std::nullopt;
  const auto table = json::rawTable(*fields);
  const auto command = table.find("command");
  if (command == table.end() || json::kindOf(command->second) != json::Kind::String) return std::nullopt;
  return json::decodeString(command->second);
}

}  // namespace check
