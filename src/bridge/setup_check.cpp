#include "bridge/setup_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "bridge/app_client.hpp"
#include "bridge/cancel_signal.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "transport/socket_path.hpp"
#include "transport/spawn.hpp"

namespace bridge {

using transport::kMaxSocketPathBytes;
using transport::rethrowUnexpected;
using transport::socketPathFits;
using transport::socketPathTooLong;

namespace {

using Clock = std::chrono::steady_clock;

// The advice of the README's tables, so that the check and the fatal lines say the same.
constexpr std::string_view kSetVariable = "set it in the host's configuration (the \"env\" of the server's entry)";
constexpr std::string_view kStartApp = "start the Velmarin app, or check VELMARIN_SOCKET_PATH";
constexpr std::string_view kTokenNotFound = "check VELMARIN_TOKEN_PATH, or start the app so it writes one";
constexpr std::string_view kTokenEmpty = "let the app write the token again";
constexpr std::string_view kTokenUnreadable =
    "fix the file's permissions, or point VELMARIN_TOKEN_PATH to a file rather than a folder";
constexpr std::string_view kTokenRefused = "point VELMARIN_TOKEN_PATH to the token file of this app";

// Writes the report: one line per step behind a four-letter mark, and after a problem the
// line that says what to do.
class Report {
 public:
  explicit Report(const CheckOutput& out) : out_(out) {}

  void ok(std::string_view finding) { line("ok  ", finding); }
  void warn(std::string_view finding, std::string_view advice) {
    ++warnings_;
    line("WARN", finding);
    advise(advice);
  }
  void fail(std::string_view finding, std::string_view advice) {
    ++failures_;
    line("FAIL", finding);
    if (!advice.empty()) advise(advice);
  }
  void skip(std::string_view finding) { line("skip", finding); }
  // What the app client logs on the way, such as a reply it could not read.
  void note(std::string_view message) { line("    ", message); }
  void advise(std::string_view advice) { out_(fmt::format("     -> {}\n", advice)); }

  void summary() {
    if (failures_ > 0) {
      out_(fmt::format("{} {} found: fix the FAIL lines above, then run mcp-bridge-check again.\n", failures_,
                       failures_ == 1 ? "problem" : "problems"));
    } else if (warnings_ > 0) {
      out_(fmt::format("All steps passed, with {} {}.\n", warnings_, warnings_ == 1 ? "warning" : "warnings"));
    } else {
      out_("All steps passed.\n");
    }
  }

  bool passed() const { return failures_ == 0; }

 private:
  void line(std::string_view mark, std::string_view text) { out_(fmt::format("{} {}\n", mark, text)); }

  const CheckOutput& out_;
  int failures_ = 0;
  int warnings_ = 0;
};

std::string_view fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

std::string elapsedSince(Clock::time_point start) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return fmt::format("{:.1f} ms", static_cast<double>(micros) / 1000.0);
}

// The variable's value; the empty text, which the bridge treats as unset, after a failure.
std::string checkVariable(Report& report, const EnvLookup& env, std::string_view name) {
  std::string value = env(name);
  if (value.empty()) {
    report.fail(fmt::format("{} is not set", name), kSetVariable);
  } else {
    report.ok(fmt::format("{} is set: {}", name, value));
  }
  return value;
}

// The token is a secret: a file that group or others can read deserves a warning, but the
// bridge works with it, so the check does not fail on it.
void checkTokenPermissions(Report& report, const std::string& path, mode_t mode) {
  const unsigned bits = static_cast<unsigned>(mode) & 07777u;
  const bool groupReads = (mode & S_IRGRP) != 0;
  const bool othersRead = (mode & S_IROTH) != 0;
  if (!groupReads && !othersRead) {
    report.ok(fmt::format("token file permissions {:04o}: not readable by group or others", bits));
    return;
  }
  const std::string_view who = groupReads && othersRead ? "group and others" : groupReads ? "group" : "others";
  report.warn(fmt::format("token file permissions {:04o}: readable by {}", bits, who),
              fmt::format("chmod 600 '{}'", path));
}

std::string_view adviceForTokenError(const Error& error) {
  if (error.message == "Token file is empty") return kTokenEmpty;
  if (error.message.starts_with("Token file not found")) return kTokenNotFound;
  return kTokenUnreadable;
}

// True when the file holds a token that the bridge can send. The token itself is never shown.
bool checkTokenFile(Report& report, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      report.fail(fmt::format("Token file not found: {}", path), kTokenNotFound);
    } else {
      report.fail(fmt::format("stat {}: {}", path, std::strerror(err)), kTokenUnreadable);
    }
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    report.fail(fmt::format("token file {} is {}, not a regular file", path, fileKind(info.st_mode)),
                kTokenUnreadable);
    return false;
  }
  report.ok(fmt::format("token file found: {} (a regular file)", path));
  checkTokenPermissions(report, path, info.st_mode);
  // The same reader as every forwarded request, so the check sees what the bridge would.
  auto token = readTokenFile(path);
  if (!token) {
    report.fail(token.error().message, adviceForTokenError(token.error()));
    return false;
  }
  report.ok("token file holds a token (not shown)");
  return true;
}

// A path that does not fit is served through a short symbolic link to its folder.
void adviseShortLink(Report& report, const std::string& socketPath, const EnvLookup& env) {
  const std::size_t slash = socketPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : socketPath.substr(0, slash);
  const std::string name = slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
  std::string home = env("HOME");
  if (home.empty()) home = "$HOME";
  report.advise(fmt::format("link its folder to a short path: ln -s \"{}\" ~/.velmarin-sock", folder));
  report.advise(fmt::format("then set VELMARIN_SOCKET_PATH to {}/.velmarin-sock/{}", home, name));
}

// True when the path names a socket that a dial can reach.
bool checkSocketPath(Report& report, const std::string& path, const EnvLookup& env) {
  bool usable = true;
  if (!socketPathFits(path.size())) {
    report.fail("VELMARIN_SOCKET_PATH: " + socketPathTooLong(path.size()), {});
    adviseShortLink(report, path, env);
    usable = false;
  } else {
    report.ok(fmt::format("socket path is {} bytes long; this system allows at most {}", path.size(),
                          kMaxSocketPathBytes));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      report.fail(fmt::format("no socket at {}", path), kStartApp);
    } else {
      report.fail(fmt::format("stat {}: {}", path, std::strerror(err)),
                  "check VELMARIN_SOCKET_PATH and the permissions of the folders on its way");
    }
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    report.fail(fmt::format("{} is {}, not a socket", path, fileKind(info.st_mode)),
                "point VELMARIN_SOCKET_PATH to the socket the Velmarin app listens on");
    return false;
  }
  report.ok(fmt::format("socket found: {}", path));
  return usable;
}

// How many tools a tools/list result lists; nullopt when it holds no "tools" array.
std::optional<std::size_t> countTools(std::string_view result) {
  auto document = json::parse(result);
  if (!document || document->kind != json::Kind::Object) return std::nullopt;
  const auto members = json::rawTable(document->members);
  const auto tools = members.find("tools");
  if (tools == members.end() || json::kindOf(tools->second) != json::Kind::Array) return std::nullopt;
  auto elements = json::arrayElements(tools->second);
  if (!elements) return std::nullopt;
  return elements->size();
}

std::string_view adviceForRequestFailure(const Error& error) {
  if (error.appError && error.appError->code == "VELMARIN_UNAUTHORIZED") return kTokenRefused;
  if (error.appError) return "the app refused the request: see the app's log, or report it to its developers";
  if (error.message.find("timed out") != std::string::npos) {
    return "the app accepts connections but does not answer: restart it";
  }
  return "the connection to the app broke: restart the app, then check again";
}

std::string describeFailure(const Error& error) {
  if (error.appError) return fmt::format("{}: {}", error.appError->code, error.appError->message);
  return error.message;
}

// The steps that talk to the app, each stopping the check at its first failure.
asio::awaitable<void> talkToApp(AppClient& client, Report& report) {
  auto start = Clock::now();
  if (auto connected = co_await client.connect(); !connected) {
    report.fail(fmt::format("cannot connect to the app: {}", connected.error().message), kStartApp);
    co_return;
  }
  report.ok(fmt::format("connected to the app in {}", elapsedSince(start)));

  start = Clock::now();
  auto pong = co_await client.request("bridge.ping", "{}");
  if (!pong) {
    report.fail(fmt::format("bridge.ping failed: {}", describeFailure(pong.error())),
                adviceForRequestFailure(pong.error()));
    co_return;
  }
  report.ok(fmt::format("bridge.ping answered in {} (token accepted)", elapsedSince(start)));

  auto tools = co_await client.request("tools/list", "{}");
  if (!tools) {
    report.fail(fmt::format("tools/list failed: {}", describeFailure(tools.error())),
                adviceForRequestFailure(tools.error()));
    co_return;
  }
  const auto count = countTools(tools->text());
  if (!count) {
    report.fail("the app's tools/list result holds no \"tools\" list", "report it to the app's developers");
    co_return;
  }
  report.ok(fmt::format("tools/list: the app offers {} {}", *count, *count == 1 ? "tool" : "tools"));
}

// The client is shared with its reader task; closing the connection at the end ends that
// task, and with it the loop's last work.
asio::awaitable<void> talkToAppThenDisconnect(std::shared_ptr<AppClient> client, Report& report) {
  co_await talkToApp(*client, report);
  client->disconnect();
}

void checkApp(Report& report, const std::string& socketPath, const std::string& tokenPath,
              const CheckLimits& limits) {
  asio::io_context loop(1);
  AppClientOptions options;
  options.socketPath = socketPath;
  options.tokenPath = tokenPath;
  options.dialTimeout = limits.dial;
  options.timeouts.ping = limits.ping;
  options.timeouts.other = limits.toolsList;
  auto client = std::make_shared<AppClient>(loop.get_executor(), std::move(options), std::make_shared<CancelSignal>(),
                                            [&report](std::string_view message) { report.note(message); });
  // The report outlives the task: run() returns only once the task and the reader are done.
  asio::co_spawn(loop, talkToAppThenDisconnect(client, report), rethrowUnexpected);
  loop.run();
}

}  // namespace

bool runSetupCheck(const EnvLookup& env, const CheckOutput& out, const CheckLimits& limits) {
  Report report(out);
  const std::string socketPath = checkVariable(report, env, "VELMARIN_SOCKET_PATH");
  const std::string tokenPath = checkVariable(report, env, "VELMARIN_TOKEN_PATH");
  const bool tokenUsable = !tokenPath.empty() && checkTokenFile(report, tokenPath);
  const bool socketUsable = !socketPath.empty() && checkSocketPath(report, socketPath, env);
  if (tokenUsable && socketUsable) {
    checkApp(report, socketPath, tokenPath, limits);
  } else {
    report.skip("connecting to the app, bridge.ping and tools/list: fix the problems above first");
  }
  report.summary();
  return report.passed();
}

}  // namespace bridge
