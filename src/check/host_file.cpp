/*
 * Reads a host's MCP configuration file and picks the server entry to check. readHostFile loads
 * the whole regular file and hands it to readHostText. readHostText blanks comments and trailing
 * commas, parses the JSON, and settles the host from an option, the file's name or the shape of
 * its tables, in that order. It then gathers the server entries from every table that host uses
 * and notes the first lenient spot in the original text. selectEntry takes the gathered list and
 * returns the entry named, or else the single entry whose command, read by commandOf, names
 * mcp-bridge.
 */
#include "check/host_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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

// Closes the descriptor when it leaves scope, so each early return in readWholeFile releases it. A
// failed open leaves -1, which is skipped.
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
  // O_NONBLOCK keeps open from waiting for a writer when a FIFO sits at the path. The type is then
  // taken from this descriptor, so the file checked is the file read.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return tl::unexpected(cannotRead(path, errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return tl::unexpected(cannotRead(path, errno));
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(HostFileError{
        fmt::format("{} is {}, not a host's configuration file", visiblyQuoted(path), fileKind(info.st_mode)), {}});
  }
  // The size is bounded before the buffer of st_size bytes is allocated.
  if (static_cast<std::size_t>(info.st_size) > kMaxHostFileSize) {
    return tl::unexpected(HostFileError{
        fmt::format("{} is larger than {} bytes: not a host's configuration file", visiblyQuoted(path),
                    kMaxHostFileSize),
        {}});
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t filled = 0;
  // Reads at most st_size bytes. A read interrupted by a signal is retried. If the file shrinks,
  // the early end is cut off by the resize below, and bytes added after fstat are not read.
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
  // The parse ran on the blanked copy, but the line and column are worked out in the text as the
  // user wrote it.
  const TextPosition at = positionAt(text, error.offset);
  return HostFileError{fmt::format("{} is not valid JSON at line {}, column {}: {}", visiblyQuoted(path), at.line,
                                   at.column, error.problem()),
                       {}};
}

// The object at `raw`'s `key`; nullopt when there is none, or it is not an object.
std::optional<std::string_view> objectAt(std::string_view raw, std::string_view key) {
  auto members = json::objectMembers(raw);
  if (!members || json::kindOf(raw) != json::Kind::Object) return std::nullopt;
  const auto table = json::rawTable(*members);  // the last of a key given twice, as JSON.parse keeps
  const auto at = table.find(key);
  if (at == table.end() || json::kindOf(at->second) != json::Kind::Object) return std::nullopt;
  return at->second;
}

// The entries of the server table `servers` found at `place`: one per name, by the place of
// its first appearance, with its last value.
void collectEntries(std::string_view servers, const std::string& place, std::vector<HostEntry>& entries) {
  auto members = json::objectMembers(servers);
  if (!members) return;
  // The search for a repeated name starts at `first`, so names are merged only within this table.
  // The same name under two tables stays two entries.
  const std::size_t first = entries.size();
  for (const json::Member& server : *members) {
    const auto same = std::find_if(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(),
                                   [&](const HostEntry& entry) { return entry.name == server.key; });
    // A repeat keeps the first entry's place and takes the later value. For example, {"a":1,"a":2}
    // gives one entry "a" holding 2, with times raised by one.
    if (same != entries.end()) {
      same->json = std::string(server.value);
      ++same->times;
      continue;
    }
    entries.push_back(HostEntry{server.key, place, std::string(server.value)});
  }
}

// Where the host keeps its servers: each place found adds its entries. False when the file
// has none of them.
bool collectHostTables(HostId host, std::string_view document, std::vector<HostEntry>& entries) {
  bool found = false;
  // `found` is set for any table that is an object, even an empty one. An empty "mcpServers"
  // therefore still counts as the host's table.
  const auto take = [&](std::optional<std::string_view> table, const std::string& place) {
    if (!table) return;
    found = true;
    collectEntries(*table, place, entries);
  };
  switch (host) {
    case HostId::claudeDesktop:
    case HostId::cursor:
    case HostId::windsurf:
      take(objectAt(document, "mcpServers"), "mcpServers");
      break;
    case HostId::vscode:
      take(objectAt(document, "servers"), "servers");
      // VS Code entries may sit in both places, and both are gathered: "servers" first, then
      // "mcp.servers".
      if (auto mcp = objectAt(document, "mcp")) take(objectAt(*mcp, "servers"), "mcp.servers");
      break;
    case HostId::zed:
      take(objectAt(document, "context_servers"), "context_servers");
      break;
    case HostId::claudeCode: {
      take(objectAt(document, "mcpServers"), "mcpServers");
      // ~/.claude.json keeps a project's own servers under its folder.
      const auto projects = objectAt(document, "projects");
      auto folders = projects ? json::objectMembers(*projects) : json::Result<std::vector<json::Member>>();
      if (!projects || !folders) break;
      // A folder whose value is not an object, or has no "mcpServers" object, adds nothing. The
      // place names the folder, so the same server name in two projects stays apart.
      for (const json::Member& folder : *folders) {
        take(objectAt(folder.value, "mcpServers"),
             fmt::format("projects[{}].mcpServers", visiblyQuoted(folder.key)));
      }
      break;
    }
  }
  return found;
}

// The host a file's tables point to, when its name did not tell.
std::optional<HostId> hostByShape(std::string_view document) {
  // The checks run in this order. A document holding both "context_servers" and "servers" is taken
  // as Zed, and a plain "mcpServers" alone matches none of them.
  if (objectAt(document, "context_servers")) return HostId::zed;
  if (objectAt(document, "servers")) return HostId::vscode;
  if (auto mcp = objectAt(document, "mcp"); mcp && objectAt(*mcp, "servers")) return HostId::vscode;
  if (objectAt(document, "projects")) return HostId::claudeCode;
  return std::nullopt;
}

std::string_view tablesOf(HostId host) {
  switch (host) {
    case HostId::vscode: return "\"servers\" object (or \"mcp\": { \"servers\" })";
    case HostId::zed: return "\"context_servers\" object";
    case HostId::claudeCode: return "\"mcpServers\" object (at the top, or under \"projects\")";
    default: return "\"mcpServers\" object";
  }
}

// The names of `entries` in quotes, for a finding: "a", "b"; or "none".
std::string entryNames(const std::vector<HostEntry>& entries) {
  if (entries.empty()) return "none";
  std::string names;
  for (const HostEntry& entry : entries) {
    if (!names.empty()) names += ", ";
    names += visiblyQuoted(entry.name);
    // Only project entries show their place, because the same name can appear at the top and under
    // several folders.
    if (entry.place.starts_with("projects")) names += " in " + entry.place;
    if (entry.times > 1) names += fmt::format(" (named {} times: the host uses the last)", entry.times);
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
  // Compares the part after the last slash, so "  /usr/local/bin/mcp-bridge " matches.
  // "mcp-bridge.exe" or "mcp-bridge-check" do not.
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kBridgeName;
}

}  // namespace

tl::expected<HostFile, HostFileError> readHostText(std::string_view text, const std::string& path,
                                                   std::optional<HostId> host) {
  const std::string plain = blankCommentsAndTrailingCommas(text);
  auto document = json::parse(plain);
  if (!document) return tl::unexpected(notJson(path, text, document.error()));
  if (document->kind != json::Kind::Object) {
    return tl::unexpected(HostFileError{
        fmt::format("{} holds a JSON {}, not an object", visiblyQuoted(path), json::kindName(document->kind)), {}});
  }
  HostFile file;
  // The option wins over the file name, and the file name over the shape. When none of them tells,
  // file.host keeps the value HostFile starts with.
  if (host) {
    file.host = *host;
    file.knownBy = HostKnownBy::option;
  } else if (auto named = hostByFileName(path)) {
    file.host = *named;
    file.knownBy = HostKnownBy::fileName;
  } else if (auto shaped = hostByShape(document->value)) {
    file.host = *shaped;
    file.knownBy = HostKnownBy::shape;
  }
  // Failing here means none of the host's places holds an object. The advice points to --host,
  // since the file may belong to another host.
  if (!collectHostTables(file.host, document->value, file.entries)) {
    const HostRules& rules = rulesOf(file.host);
    return tl::unexpected(HostFileError{
        fmt::format("{} holds no {}, where {} keeps its servers", visiblyQuoted(path), tablesOf(file.host),
                    rules.name),
        fmt::format("is it the host's configuration of its MCP servers? When another host reads it, name the "
                    "host: --host {}",
                    hostOptionList())});
  }
  // The leniency is found by comparing the original text with its blanked copy. Its position is
  // given in the original text.
  file.lenient = firstLenientSpot(text, plain);
  if (file.lenient) file.lenientAt = positionAt(text, file.lenient->offset);
  return file;
}

tl::expected<HostFile, HostFileError> readHostFile(const std::string& path, std::optional<HostId> host) {
  auto text = readWholeFile(path);
  // The read error is passed on as it is. Parsing is never tried on a file that could not be read
  // whole.
  if (!text) return tl::unexpected(std::move(text.error()));
  return readHostText(*text, path, host);
}

tl::expected<HostEntry, HostFileError> selectEntry(std::vector<HostEntry> entries, const std::string& path,
                                                   const std::optional<std::string>& name) {
  if (name) {
    // A name given twice in one table is one entry already (the last value).
    for (HostEntry& entry : entries) {
      // Returns the first match in list order. Two tables may hold the same name, and then the
      // earlier table's entry wins, for example "servers" before "mcp.servers".
      if (entry.name == *name) return std::move(entry);
    }
    return tl::unexpected(HostFileError{fmt::format("{} has no entry named {}; its entries: {}", visiblyQuoted(path),
                                                    visiblyQuoted(*name), entryNames(entries)),
                                        entries.empty() ? std::string() : nameOneAdvice(path)});
  }
  std::vector<HostEntry> bridges;
  for (HostEntry& entry : entries) {
    // Entries are copied rather than moved, so `entries` stays whole for the error messages below.
    if (runsBridge(entry)) bridges.push_back(entry);
  }
  // Exactly one bridge entry is taken without a name. None or several leads to an error; the
  // advice is to add an entry when the file has none, and otherwise to name one.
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
  auto command = table.find("command");
  if (command == table.end()) return std::nullopt;
  std::string_view value = command->second;
  // "command" may be an object whose "path" holds the program. For example,
  // {"command":{"path":"/bin/mcp-bridge"}} yields "/bin/mcp-bridge". An object without "path"
  // yields nullopt.
  if (json::kindOf(value) == json::Kind::Object) {
    const auto path = json::objectMembers(value).map([](auto members) { return json::rawTable(members); });
    if (!path || !path->contains("path")) return std::nullopt;
    value = path->at("path");
  }
  // Only a string gives a command; a number, array or null yields nullopt, and the string is
  // returned decoded from its JSON form.
  if (json::kindOf(value) != json::Kind::String) return std::nullopt;
  return json::decodeString(value);
}

}  // namespace check
