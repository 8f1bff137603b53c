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

// What to set the command to: the mcp-bridge next to this check, when there is one.
std::string commandAdvice(const std::optional<std::string>& bridgeBeside) {
  struct stat info {};
  if (bridgeBeside && ::stat(bridgeBeside->c_str(), &info) == 0) {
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

// The program at `path` is there, can be run, and is an mcp-bridge.
void checkProgram(Report& report, const std::string& path, const std::optional<std::string>& bridgeBeside) {
  const std::string quoted = visiblyQuoted(path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      const auto trimmed = whitespaceAdvice(kCommand, path);
      report.fail(fmt::format("command {} not found: the host reports \"spawn {} ENOENT\"", quoted, path),
                  trimmed ? *trimmed : commandAdvice(bridgeBeside));
    } else {
      report.fail(fmt::format("command {}: {}", quoted, std::strerror(err)), commandAdvice(bridgeBeside));
    }
    return;
  }
  if (!S_ISREG(info.st_mode)) {
    report.fail(fmt::format("command {} is {}, not a program", quoted, fileKind(info.st_mode)),
                commandAdvice(bridgeBeside));
    return;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    report.fail(fmt::format("command {} cannot be run by this user: the host reports \"spawn {} EACCES\"", quoted, path),
                fmt::format("as its owner: chmod 755 {}", shellWord(path)));
    return;
  }
  const auto version = bridgeVersionIn(path);
  if (!version) {
    report.fail(fmt::format("command {} cannot be read: {}", quoted, version.error().message()),
                commandAdvice(bridgeBeside));
  } else if (!*version) {
    report.fail(fmt::format("command {} is not an mcp-bridge: it holds no mcp-bridge version mark", quoted),
                commandAdvice(bridgeBeside));
  } else if (**version != mcpb::kVersion) {
    report.ok(fmt::format("command {} is mcp-bridge {} (this check is {})", quoted, **version, mcpb::kVersion));
  } else {
    report.ok(fmt::format("command {} is mcp-bridge {}", quoted, **version));
  }
}

void checkCommand(Report& report, const RawFields& fields, const EnvLookup& env,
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
  const std::string command = json::decodeString(field->second);
  if (command.empty()) {
    report.fail(fmt::format("{} is empty", kCommand), commandAdvice(bridgeBeside));
    return;
  }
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
void checkType(Report& report, const HostEntry& entry, const RawFields& fields) {
  const auto type = fields.find("type");
  if (type == fields.end()) {
    if (entry.table == ServerTable::servers) {
      report.warn("the entry has no \"type\"", "add \"type\": \"stdio\"");
    }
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
    shown += json::kindOf(element) == json::Kind::String ? visiblyQuoted(json::decodeString(element))
                                                         : std::string(element);
  }
  report.ok(fmt::format("\"args\" [{}]: ignored, mcp-bridge takes no arguments", shown));
}

// The entry's "env" as the host passes it: its string values, verbatim.
std::map<std::string, std::string> checkEnvironment(Report& report, const RawFields& fields) {
  std::map<std::string, std::string> values;
  const auto env = fields.find("env");
  if (env == fields.end()) return values;
  auto members = json::objectMembers(env->second);
  if (!members || json::kindOf(env->second) != json::Kind::Object) {
    report.fail(fmt::format("\"env\" is a {}, not an object", kindOfValue(env->second)),
                "write \"env\" as an object of variables: { \"VELMARIN_SOCKET_PATH\": \"...\", ... }");
    return values;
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
    values.insert_or_assign(member.key, json::decodeString(member.value));
  }
  return values;
}

}  // namespace

bool runHostConfigCheck(const HostConfigRequest& request, const EnvLookup& processEnv,
                        const std::optional<std::string>& bridgeBeside, const CheckOutput& out,
                        const CheckLimits& limits) {
  Report report(out);
  auto entry = readHostFile(request.file).and_then([&](std::vector<HostEntry> entries) {
    return selectEntry(std::move(entries), request.file, request.entry);
  });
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
  report.ok(fmt::format("entry {} of \"{}\" ({}) in {}", visiblyQuoted(entry->name), tableKey(entry->table),
                        tableHosts(entry->table), visiblyQuoted(request.file)));
  const RawFields table = json::rawTable(*fields);
  checkType(report, *entry, table);
  checkCommand(report, table, processEnv, bridgeBeside);
  checkArguments(report, table);
  const std::map<std::string, std::string> env = checkEnvironment(report, table);

  // The bridge sees the entry's variables alone; anything else the host passes on is its
  // own environment, which this check stands in for.
  const EnvLookup hostEnv = [&env, &processEnv](std::string_view name) {
    if (auto value = env.find(std::string(name)); value != env.end()) return value->second;
    return name.starts_with(kVariablePrefix) ? std::string() : processEnv(name);
  };
  runSetupSteps(report, hostEnv, PathOrigin::hostFile, limits);
  report.summary();
  return report.passed();
}

}  // namespace check
