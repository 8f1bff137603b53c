#include "check/host_config_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "check/bridge_mark.hpp"
#include "check/host_file.hpp"
#include "check/path_form.hpp"
#include "check/quoting.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "mcpb_version.hpp"
#include "transport/self_path.hpp"

namespace check {

namespace {

using bridge::EnvLookup;
using RawFields = std::map<std::string, std::string_view, std::less<>>;

constexpr std::string_view kCommand = "\"command\"";
constexpr std::string_view kVariablePrefix = "VELMARIN_";
constexpr std::string_view kReadVariables[] = {"VELMARIN_SOCKET_PATH", "VELMARIN_TOKEN_PATH", "VELMARIN_BRIDGE_LOG",
                                               "VELMARIN_BRIDGE_CONNECT"};

std::string_view kindOfValue(std::string_view raw) { return json::kindName(json::kindOf(raw)); }

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// What to set the command to: the mcp-bridge next to this check, when there is one and it
// is not the file that just failed.
std::string commandAdvice(const std::optional<std::string>& bridgeBeside, const std::string& failed = {}) {
  struct stat info {};
  if (bridgeBeside && ::stat(bridgeBeside->c_str(), &info) == 0 && !sameFile(*bridgeBeside, failed)) {
    return fmt::format("set {} to the mcp-bridge next to this check: {}", kCommand, visiblyQuoted(*bridgeBeside));
  }
  return fmt::format("set {} to the full path that \"command -v mcp-bridge\" prints in a terminal", kCommand);
}

// A command without a folder is looked for in the PATH of the host, which this check does
// not know (a desktop app's PATH is rarely a shell's): the program it finds here is a guess.
std::optional<std::string> checkBareCommand(Report& report, const EnvLookup& env, const std::string& command,
                                            const std::optional<std::string>& bridgeBeside) {
  const auto found = transport::findInSearchPath(env("PATH"), command);
  report.warn(fmt::format("{} {} names no folder: the host looks for it in its own PATH, which need not be this "
                          "shell's",
                          kCommand, visiblyQuoted(command)),
              found ? setInFull(kCommand, std::filesystem::absolute(*found).lexically_normal().string())
                    : commandAdvice(bridgeBeside));
  if (!found) {
    report.fail(fmt::format("{} {} is not in this shell's PATH either", kCommand, visiblyQuoted(command)),
                commandAdvice(bridgeBeside));
  }
  return found;
}

// What the version mark says, or why it cannot be read. A program that may be run but not
// read, and a script, may well start the bridge: the check says what it could not see.
void checkMark(Report& report, const std::string& path, const std::optional<std::string>& bridgeBeside) {
  const std::string quoted = visiblyQuoted(path);
  const auto mark = bridgeMarkIn(path);
  if (!mark && mark.error().failure == MarkFailure::open && mark.error().cause == std::errc::permission_denied) {
    report.warn(fmt::format("command {} may be run but not read by this user: the check cannot tell whether it "
                            "is an mcp-bridge, or which version",
                            quoted),
                "nothing to change if it is the mcp-bridge you installed; the steps below test the set-up");
  } else if (!mark && mark.error().failure == MarkFailure::notRegularFile) {
    report.fail(fmt::format("command {} changed while it was checked: it is no longer a regular file", quoted),
                commandAdvice(bridgeBeside, path));
  } else if (!mark) {
    report.fail(fmt::format("command {} cannot be read: {}", quoted, mark.error().cause.message()),
                commandAdvice(bridgeBeside, path));
  } else if (!mark->version && mark->script) {
    report.warn(fmt::format("command {} is a script: the check cannot see whether it starts an mcp-bridge", quoted),
                "nothing to change if the script runs mcp-bridge; the steps below test the set-up");
  } else if (!mark->version) {
    report.fail(fmt::format("command {} is not an mcp-bridge: it holds no mcp-bridge version mark{}", quoted,
                            mark->beyondBound ? fmt::format(" in its first {} MiB", kMaxMarkSearch >> 20) : ""),
                commandAdvice(bridgeBeside, path));
  } else if (*mark->version != mcpb::kVersion) {
    report.ok(fmt::format("command {} is mcp-bridge {} (this check is {})", quoted, *mark->version, mcpb::kVersion));
  } else {
    report.ok(fmt::format("command {} is mcp-bridge {}", quoted, *mark->version));
  }
}

// The program at `path` is there, can be run, and is an mcp-bridge.
void checkProgram(Report& report, const std::string& path, const std::optional<std::string>& bridgeBeside) {
  const std::string quoted = visiblyQuoted(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      const auto trimmed = whitespaceAdvice(kCommand, path);
      report.fail(fmt::format("command {} not found: the host reports \"spawn {} ENOENT\"", quoted, visibleLine(path)),
                  trimmed ? *trimmed : commandAdvice(bridgeBeside, path));
    } else {
      report.fail(fmt::format("command {}: {}", quoted, std::strerror(err)), commandAdvice(bridgeBeside, path));
    }
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    report.fail(fmt::format("command {} is {}, not a program", quoted, fileKind(info.st_mode)),
                commandAdvice(bridgeBeside, path));
    return;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    report.fail(fmt::format("command {} cannot be run by this user: the host reports \"spawn {} EACCES\"", quoted,
                            visibleLine(path)),
                fmt::format("as its owner: chmod 755 {}", shellWord(path)));
    return;
  }
  checkMark(report, path, bridgeBeside);
}

// A NUL ends the text for every system call: Node-based hosts refuse to start the entry.
bool holdsNul(Report& report, std::string_view name, const std::string& value) {
  if (value.find('\0') == std::string::npos) return false;
  report.fail(fmt::format("{} {} holds U+0000 (a NUL character): the host refuses to start the entry, and the "
                          "system would see only what comes before it",
                          name, visiblyQuoted(value)),
              fmt::format("remove the \\u0000 from {}", name));
  return true;
}

// `raw` as host `rules` expands it, what it made of each reference said. nullopt when the
// value depends on what only the host knows.
std::optional<std::string> expandValue(Report& report, const HostRules& rules, std::string_view name,
                                       const std::string& raw, const EnvLookup& env) {
  const Expansion expansion = expandFor(rules, raw, env);
  for (const std::string& literal : expansion.literal) {
    report.fail(fmt::format("{} holds {}, which {} does not expand", name, visiblyQuoted(literal), rules.name),
                fmt::format("write {} out in full", name));
  }
  for (const Reference& reference : expansion.references) {
    if (!reference.unknowable.empty()) {
      report.warn(fmt::format("{} holds {}, which this check cannot know: {}", name, visiblyQuoted(reference.text),
                              reference.unknowable),
                  name.starts_with(kVariablePrefix)
                      ? fmt::format("check the set-up with the value the host will use: {}=... mcp-bridge-check",
                                    name)
                      : std::string("check it with the value the host will use"));
    } else if (reference.unset) {
      report.warn(fmt::format("{} holds {}, which names a variable not set in this check's environment: {} takes "
                              "it from its own",
                              name, visiblyQuoted(reference.text), rules.name),
                  fmt::format("set the variable where {} starts, or write {} out in full", rules.name, name));
    }
  }
  if (expansion.unknowable()) return std::nullopt;
  if (expansion.value != raw) {
    report.ok(fmt::format("{} {} is {} as {} expands it (from this check's environment)", name, visiblyQuoted(raw),
                          visiblyQuoted(expansion.value), rules.name));
  }
  return expansion.value;
}

void checkCommand(Report& report, const HostRules& rules, const RawFields& fields, const EnvLookup& env,
                  const std::optional<std::string>& bridgeBeside) {
  const auto field = fields.find("command");
  if (field == fields.end()) {
    report.fail(fmt::format("the entry has no {}", kCommand), commandAdvice(bridgeBeside));
    return;
  }
  if (json::kindOf(field->second) != json::Kind::String) {
    report.fail(fmt::format("{} is a {}, not a string", kCommand, kindOfValue(field->second)),
                commandAdvice(bridgeBeside));
    return;
  }
  const std::string raw = json::decodeString(field->second);
  if (raw.empty()) {
    report.fail(fmt::format("{} is empty", kCommand), commandAdvice(bridgeBeside));
    return;
  }
  if (holdsNul(report, kCommand, raw)) return;
  const auto expanded = expandValue(report, rules, kCommand, raw, env);
  if (!expanded) return report.skip("the command: it depends on what only the host knows");
  const std::string& command = *expanded;
  const std::string_view trimmed = bridge::trimUnicodeSpace(command);
  const bool bare = trimmed.find('/') == std::string_view::npos && !trimmed.starts_with('~') &&
                    trimmed.find('$') == std::string_view::npos;
  if (bare) {
    if (auto found = checkBareCommand(report, env, command, bridgeBeside)) checkProgram(report, *found, bridgeBeside);
    return;
  }
  if (checkPathForm(report, env, kCommand, command, PathOrigin::hostFile)) checkProgram(report, command, bridgeBeside);
}

// A local server started as a child is "stdio"; VS Code wants it said.
void checkType(Report& report, const HostRules& rules, const RawFields& fields) {
  const auto type = fields.find("type");
  if (type == fields.end()) {
    if (rules.wantsType) report.warn("the entry has no \"type\"", "add \"type\": \"stdio\"");
    return;
  }
  if (json::kindOf(type->second) == json::Kind::String && json::decodeString(type->second) == "stdio") {
    return report.ok("\"type\" is \"stdio\": the host starts the bridge and talks on its standard streams");
  }
  const bool text = json::kindOf(type->second) == json::Kind::String;
  const std::string shown = text ? visiblyQuoted(json::decodeString(type->second))
                                 : fmt::format("a {}", kindOfValue(type->second));
  report.fail(fmt::format("\"type\" is {}: mcp-bridge is a local (stdio) server", shown), "set \"type\" to \"stdio\"");
}

void checkArguments(Report& report, const RawFields& fields) {
  const auto args = fields.find("args");
  if (args == fields.end()) return;
  auto elements = json::arrayElements(args->second);
  if (!elements || json::kindOf(args->second) != json::Kind::Array) {
    report.fail(fmt::format("\"args\" is a {}, not a list", kindOfValue(args->second)),
                "leave \"args\" out: mcp-bridge takes no arguments");
    return;
  }
  if (elements->empty()) return;
  std::string shown;
  for (std::string_view element : *elements) {
    if (!shown.empty()) shown += ", ";
    const bool text = json::kindOf(element) == json::Kind::String;
    if (text) holdsNul(report, "an argument", json::decodeString(element));
    shown += text ? visiblyQuoted(json::decodeString(element)) : std::string(element);
  }
  report.ok(fmt::format("\"args\" [{}]: ignored, mcp-bridge takes no arguments", shown));
}

// The entry's "env" as the host passes it: its string values, expanded as the host
// expands them. A variable whose value cannot be known here is in `unknown`.
struct EntryEnvironment {
  std::map<std::string, std::string> values;
  std::vector<std::string> unknown;
};

EntryEnvironment checkEnvironment(Report& report, const HostRules& rules, const RawFields& fields,
                                  const EnvLookup& processEnv) {
  EntryEnvironment result;
  const auto env = fields.find("env");
  if (env == fields.end()) return result;
  auto members = json::objectMembers(env->second);
  if (!members || json::kindOf(env->second) != json::Kind::Object) {
    report.fail(fmt::format("\"env\" is a {}, not an object", kindOfValue(env->second)),
                "write \"env\" as an object of variables: { \"VELMARIN_SOCKET_PATH\": \"...\", ... }");
    return result;
  }
  for (const json::Member& member : *members) {
    if (json::kindOf(member.value) != json::Kind::String) {
      report.fail(fmt::format("\"env\" value of {} is a {}, not a string", visiblyQuoted(member.key),
                              kindOfValue(member.value)),
                  "write the value in double quotes");
      continue;
    }
    const bool read = std::find(std::begin(kReadVariables), std::end(kReadVariables), member.key) !=
                      std::end(kReadVariables);
    if (member.key.starts_with(kVariablePrefix) && !read) {
      report.warn(fmt::format("\"env\" sets {}, which mcp-bridge does not read", visiblyQuoted(member.key)),
                  "mcp-bridge reads VELMARIN_SOCKET_PATH, VELMARIN_TOKEN_PATH, VELMARIN_BRIDGE_LOG and "
                  "VELMARIN_BRIDGE_CONNECT");
    }
    const std::string raw = json::decodeString(member.value);
    const std::string name = member.key.starts_with(kVariablePrefix) ? member.key : visiblyQuoted(member.key);
    if (holdsNul(report, name, raw)) {
      result.unknown.push_back(member.key);
      result.values.erase(member.key);
      continue;
    }
    auto value = expandValue(report, rules, name, raw, processEnv);
    if (!value) {
      result.unknown.push_back(member.key);
      result.values.erase(member.key);
      continue;
    }
    result.values.insert_or_assign(member.key, std::move(*value));
  }
  return result;
}

std::string_view knownByText(HostKnownBy by) {
  switch (by) {
    case HostKnownBy::option: return "as --host says";
    case HostKnownBy::fileName: return "by its file's name";
    case HostKnownBy::shape: return "by its tables";
    case HostKnownBy::strictest: return "";
  }
  return "";
}

// What the host does with the file as a whole: how it reads comments.
void checkFileForm(Report& report, const HostFile& file, const std::string& path) {
  const HostRules& rules = rulesOf(file.host);
  if (file.knownBy == HostKnownBy::strictest) {
    report.ok(fmt::format("{}: its name does not say which host reads it; read by the strictest rules, Claude "
                          "Desktop's (--host {} names another)",
                          visiblyQuoted(path), hostOptionList()));
  } else {
    report.ok(fmt::format("{} read as {} reads it ({})", visiblyQuoted(path), rules.name, knownByText(file.knownBy)));
  }
  if (!file.lenient || rules.leniency == Leniency::accepted) return;
  const std::string where = fmt::format("{} has {} at line {}, column {}", visiblyQuoted(path),
                                        lenientName(file.lenient->kind), file.lenientAt.line, file.lenientAt.column);
  if (rules.leniency == Leniency::refused) {
    report.fail(fmt::format("{}: {} reads strict JSON and refuses the whole file", where, rules.name),
                "remove it, and every other comment, trailing comma and byte-order mark");
  } else {
    report.warn(fmt::format("{}: {}'s documentation does not say that it reads them", where, rules.name),
                "remove it, and every other comment, trailing comma and byte-order mark, to be sure");
  }
}

// A name given twice, and an entry the host keeps but does not start.
void checkEntryUse(Report& report, const HostRules& rules, const HostEntry& entry, const RawFields& fields) {
  if (entry.times > 1) {
    report.warn(fmt::format("{} names {} {} times: {} uses the last one, which is the one checked",
                            entry.place == "mcpServers" || entry.place == "servers" ? fmt::format("\"{}\"", entry.place)
                                                                                   : entry.place,
                            visiblyQuoted(entry.name), entry.times, rules.name),
                "remove the others");
  }
  const auto isLiteral = [&](std::string_view key, std::string_view literal) {
    const auto field = fields.find(key);
    return field != fields.end() && field->second == literal;
  };
  if (rules.off == Switch::disabledTrue && isLiteral("disabled", "true")) {
    report.fail(fmt::format("the entry is switched off (\"disabled\": true): {} does not start it", rules.name),
                "remove \"disabled\", or set it to false");
  } else if (rules.off == Switch::enabledFalse && isLiteral("enabled", "false")) {
    report.fail(fmt::format("the entry is switched off (\"enabled\": false): {} does not start it", rules.name),
                "remove \"enabled\", or set it to true");
  }
}

// Zed's older form nests the command: "command": { "path", "args", "env" }.
RawFields flattenNestedCommand(RawFields fields) {
  const auto command = fields.find("command");
  if (command == fields.end() || json::kindOf(command->second) != json::Kind::Object) return fields;
  auto nested = json::objectMembers(command->second);
  if (!nested) return fields;
  RawFields inner = json::rawTable(*nested);
  fields.erase("command");
  if (auto path = inner.find("path"); path != inner.end()) fields.insert_or_assign("command", path->second);
  for (std::string_view key : {"args", "env"}) {
    if (auto value = inner.find(key); value != inner.end()) fields.insert_or_assign(std::string(key), value->second);
  }
  return fields;
}

}  // namespace

bool runHostConfigCheck(const HostConfigRequest& request, const EnvLookup& processEnv,
                        const std::optional<std::string>& bridgeBeside, const CheckOutput& out,
                        const CheckLimits& limits) {
  Report report(out);
  auto file = readHostFile(request.file, request.host);
  if (!file) {
    report.fail(file.error().finding, file.error().advice);
    report.summary();
    return false;
  }
  const HostRules& rules = rulesOf(file->host);
  checkFileForm(report, *file, request.file);
  auto entry = selectEntry(std::move(file->entries), request.file, request.entry);
  if (!entry) {
    report.fail(entry.error().finding, entry.error().advice);
    report.summary();
    return false;
  }
  auto fields = json::objectMembers(entry->json);
  if (!fields || json::kindOf(entry->json) != json::Kind::Object) {
    report.fail(fmt::format("entry {} of {} is a {}, not an object", visiblyQuoted(entry->name),
                            visiblyQuoted(request.file), kindOfValue(entry->json)),
                {});
    report.summary();
    return false;
  }
  report.ok(fmt::format("entry {} of {} ({})", visiblyQuoted(entry->name),
                        entry->place.starts_with("projects") ? entry->place : "\"" + entry->place + "\"", rules.name));
  const RawFields table = flattenNestedCommand(json::rawTable(*fields));
  checkEntryUse(report, rules, *entry, table);
  checkType(report, rules, table);
  checkCommand(report, rules, table, processEnv, bridgeBeside);
  checkArguments(report, table);
  const EntryEnvironment env = checkEnvironment(report, rules, table, processEnv);

  for (std::string_view needed : {"VELMARIN_SOCKET_PATH", "VELMARIN_TOKEN_PATH"}) {
    if (std::find(env.unknown.begin(), env.unknown.end(), needed) == env.unknown.end()) continue;
    report.skip(fmt::format("the token file, the socket and the app: {} cannot be known here (see above)", needed));
    report.summary();
    return report.passed();
  }
  // The bridge sees the entry's variables alone; anything else the host passes on is its
  // own environment, which this check stands in for.
  const EnvLookup hostEnv = [&env, &processEnv](std::string_view name) {
    if (auto value = env.values.find(std::string(name)); value != env.values.end()) return value->second;
    return name.starts_with(kVariablePrefix) ? std::string() : processEnv(name);
  };
  runSetupSteps(report, hostEnv, PathOrigin::hostFile, limits);
  report.summary();
  return report.passed();
}

}  // namespace check
