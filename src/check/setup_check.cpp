#include "check/setup_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "bridge/app_client.hpp"
#include "transport/cancel_signal.hpp"
#include "bridge/error.hpp"
#include "bridge/start_options.hpp"
#include "check/dial_advice.hpp"
#include "check/path_form.hpp"
#include "check/privacy_control.hpp"
#include "check/quoting.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "protocol/app_message.hpp"
#include "transport/socket_path.hpp"
#include "transport/spawn.hpp"
#include "transport/wipe.hpp"

namespace check {

namespace {

using bridge::EnvLookup;
using bridge::Error;
using bridge::ErrorKind;
using Clock = std::chrono::steady_clock;

// The advice of the README's tables, so that the check and the fatal lines say the same.
constexpr std::string_view kSetVariable = "set it in the host's configuration (the \"env\" of the server's entry)";
constexpr std::string_view kStartApp = "start the Velmarin app, or check VELMARIN_SOCKET_PATH";
constexpr std::string_view kTokenNotFound = "check VELMARIN_TOKEN_PATH, or start the app so it writes one";
constexpr std::string_view kTokenEmpty = "let the app write the token again";
constexpr std::string_view kTokenFolder =
    "point VELMARIN_TOKEN_PATH to the token file in that folder, not to the folder itself";
constexpr std::string_view kTokenNotRegular =
    "point VELMARIN_TOKEN_PATH to the file the app writes its token to: a regular file, not a pipe, device or socket";
constexpr std::string_view kTokenTooLarge =
    "point VELMARIN_TOKEN_PATH to the file the app writes its token to: a token file holds the token alone";
constexpr std::string_view kTokenNotText =
    "a token is UTF-8 text: let the app write the token again, or point VELMARIN_TOKEN_PATH to its token file";
constexpr std::string_view kTokenPathUnreachable =
    "check VELMARIN_TOKEN_PATH and the permissions of the folders on its way";
constexpr std::string_view kTokenRefused = "point VELMARIN_TOKEN_PATH to the token file of this app";
constexpr std::string_view kAppOfAnotherUser =
    "run the Velmarin app as this user, and keep its socket in a folder only you can write to";
constexpr std::string_view kAppUnnamed =
    "the system cannot tell who serves this socket: point VELMARIN_SOCKET_PATH to the Velmarin app's socket";
constexpr std::string_view kAppSilent = "the app accepts connections but does not answer: restart it";
constexpr std::string_view kAppNotReading = "the app does not read its requests: restart it";
constexpr std::string_view kConnectionBroke = "the connection to the app broke: restart the app, then check again";
constexpr std::string_view kAppRefused =
    "the app refused the request: see the app's log, or report it to its developers";
constexpr std::string_view kBadAnswer = "report it to the app's developers";
constexpr std::string_view kOutOfMemory = "the machine ran out of memory: close other programs, then check again";
constexpr std::string_view kInterrupted = "the check was interrupted: run it again";

// The two paths the report talks about.
struct Paths {
  std::string socket;
  std::string token;
};

std::string elapsedSince(Clock::time_point start) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return fmt::format("{:.1f} ms", static_cast<double>(micros) / 1000.0);
}

// ---- What went wrong, and what to do about it: both chosen by the error's kind ----

std::string tokenNotRegularFinding(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    return fmt::format("token file {} is {}, not a regular file", visiblyQuoted(path), fileKind(info.st_mode));
  }
  return fmt::format("token file {} is not a regular file", visiblyQuoted(path));
}

// The failure in the check's own words, every path in it quoted: the bridge's texts name
// paths bare, which hides a trailing space.
std::string describe(const Error& error, const Paths& paths) {
  const std::string token = visiblyQuoted(paths.token);
  const std::string socket = visiblyQuoted(paths.socket);
  const std::string cause = error.cause.message();
  switch (error.kind) {
    case ErrorKind::tokenMissing:
      return fmt::format("token file {} not found", token);
    case ErrorKind::tokenEmpty:
      return fmt::format("token file {} is empty: it holds only white space", token);
    case ErrorKind::tokenUnreadable:
      if (!error.cause) break;
      return fmt::format("token file {} cannot be read: {}", token, cause);
    case ErrorKind::tokenNotRegularFile:
      return tokenNotRegularFinding(paths.token);
    case ErrorKind::tokenTooLarge:
      return fmt::format("token file {} is larger than {} bytes: too large to be a token", token,
                         bridge::kMaxTokenFileSize);
    case ErrorKind::tokenNotText:
      if (!error.offset) break;
      return fmt::format("token file {} is not UTF-8 text: the byte at offset {} is not valid UTF-8", token,
                         *error.offset);
    case ErrorKind::dialFailed:
      if (!error.cause) break;
      return fmt::format("dial {}: {}", socket, cause);
    case ErrorKind::peerRejected:
      if (error.cause) return fmt::format("cannot tell who runs the app on {}: {}", socket, cause);
      return fmt::format("the app on {} runs as another user", socket);
    case ErrorKind::connectionLost:
      if (!error.cause) break;
      return fmt::format("read {}: {}", socket, cause);
    case ErrorKind::writeFailed:
      if (!error.cause) break;
      return fmt::format("write {}: {}", socket, cause);
    case ErrorKind::appError:
      if (!error.appError) break;
      return fmt::format("{}: {}", error.appError->code, error.appError->message);
    default:
      break;
  }
  return error.message;  // it names no path
}

std::string tokenPermissionsAdvice(const Error& error, const std::string& path) {
  if (error.cause == std::errc::permission_denied || error.cause == std::errc::operation_not_permitted) {
    return fmt::format("let this user read the file and the folders on its way; as the file's owner: chmod 600 {}",
                       shellWord(path));
  }
  return "the system could not read the file: let the app write the token again";
}

std::string adviceFor(const Error& error, const Paths& paths) {
  switch (error.kind) {
    case ErrorKind::other:
    case ErrorKind::tooMuchInFlight:  // the check sends one request
    case ErrorKind::answerTooLong:    // only a resource list
      return {};
    case ErrorKind::variableMissing:
      return std::string(kSetVariable);
    case ErrorKind::tokenMissing:
      return std::string(kTokenNotFound);
    case ErrorKind::tokenEmpty:
      return std::string(kTokenEmpty);
    case ErrorKind::tokenUnreadable:
      if (auto advice = privacyControlAdvice(error.cause, systemHasPrivacyControl())) return *advice;
      if (error.cause == std::errc::not_a_directory || error.cause == std::errc::too_many_symbolic_link_levels) {
        return std::string(kTokenPathUnreachable);
      }
      return tokenPermissionsAdvice(error, paths.token);
    case ErrorKind::tokenNotRegularFile:
      return std::string(error.cause == std::errc::is_a_directory ? kTokenFolder : kTokenNotRegular);
    case ErrorKind::tokenTooLarge:
      return std::string(kTokenTooLarge);
    case ErrorKind::tokenNotText:
      return std::string(kTokenNotText);
    case ErrorKind::dialFailed:
      return dialAdvice(error.cause, refusalMayMeanFullQueue(), systemHasPrivacyControl());
    case ErrorKind::notConnected:
      return std::string(kStartApp);
    case ErrorKind::peerRejected:
      return std::string(error.cause ? kAppUnnamed : kAppOfAnotherUser);
    case ErrorKind::connectionLost:
    case ErrorKind::writeFailed:
      return std::string(kConnectionBroke);
    case ErrorKind::timedOut:
      return std::string(kAppSilent);
    case ErrorKind::appNotReading:
      return std::string(kAppNotReading);
    case ErrorKind::cancelled:
      return std::string(kInterrupted);
    case ErrorKind::outOfMemory:
      return std::string(kOutOfMemory);
    case ErrorKind::badShape:
      return std::string(kBadAnswer);
    case ErrorKind::appError:
      if (error.appError && error.appError->knownCode == protocol::AppErrorCode::unauthorized) {
        return std::string(kTokenRefused);
      }
      return std::string(kAppRefused);
  }
  return {};
}

// ---- The variables ----

// The variable's value; the empty text, which the bridge treats as unset, after a failure.
std::string checkVariable(Report& report, const EnvLookup& env, std::string_view name, PathOrigin origin) {
  std::string value = env(name);
  if (value.empty()) {
    report.fail(fmt::format("{} is not set", name), kSetVariable);
    return value;
  }
  report.ok(fmt::format("{} is set: {}", name, visiblyQuoted(value)));
  checkPathForm(report, env, name, value, origin);
  return value;
}

// The optional variables: a value the bridge does not know is ignored, and worth a warning.
void checkOptionalVariables(Report& report, const EnvLookup& env) {
  const bridge::StartOptions options = bridge::startOptionsFromEnv(env);
  if (options.connect == bridge::ConnectMode::onDemand) {
    report.ok(fmt::format("{}={}: the bridge starts without the app and connects on the first request",
                          bridge::kConnectVariable, bridge::kConnectOnDemand));
  }
  if (options.diagnostics == bridge::Diagnostics::on) {
    report.ok(fmt::format("{}={}: the diagnostic log is on", bridge::kLogVariable, bridge::kLogDebug));
  }
  for (const bridge::IgnoredSetting& setting : options.ignored) {
    report.warn(fmt::format("{} is {}, which the bridge ignores", setting.variable, visiblyQuoted(setting.value)),
                fmt::format("set it to {}, or leave it out", visiblyQuoted(setting.known)));
  }
}

// ---- The token file ----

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
              fmt::format("chmod 600 {}", shellWord(path)));
}

// True when the file holds a token that the bridge can send. The bridge's own reader gives
// the verdict, so the check sees what the bridge would; the token itself is never shown,
// and the copy read here is wiped.
bool checkTokenFile(Report& report, const Paths& paths) {
  struct stat info {};
  if (::stat(paths.token.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    report.ok(fmt::format("token file found: {} (a regular file)", visiblyQuoted(paths.token)));
    checkTokenPermissions(report, paths.token, info.st_mode);
  }
  auto token = bridge::readTokenFile(paths.token);
  if (!token) {
    const auto trimmed = token.error().kind == ErrorKind::tokenMissing
                             ? whitespaceAdvice("VELMARIN_TOKEN_PATH", paths.token)
                             : std::nullopt;
    report.fail(describe(token.error(), paths), trimmed ? *trimmed : adviceFor(token.error(), paths));
    return false;
  }
  transport::wipe(*token);
  report.ok("token file holds a token (not shown)");
  return true;
}

// ---- The socket path ----

// A path that does not fit is served through a short symbolic link to its folder.
void adviseShortLink(Report& report, const std::string& socketPath, const EnvLookup& env) {
  const std::size_t slash = socketPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : socketPath.substr(0, slash);
  const std::string name = slash == std::string::npos ? socketPath : socketPath.substr(slash + 1);
  report.advise(fmt::format("link its folder to a short path: ln -s {} ~/.velmarin-sock", shellWord(folder)));
  const std::string home = env("HOME");
  if (home.empty()) {
    report.advise(fmt::format("then set VELMARIN_SOCKET_PATH to the full path of {}",
                              visiblyQuoted("~/.velmarin-sock/" + name)));
  } else {
    report.advise(fmt::format("then set VELMARIN_SOCKET_PATH to {}", visiblyQuoted(home + "/.velmarin-sock/" + name)));
  }
}

// True when the path names a socket that a dial can reach.
bool checkSocketPath(Report& report, const std::string& path, const EnvLookup& env) {
  bool usable = true;
  if (!transport::socketPathFits(path.size())) {
    report.fail("VELMARIN_SOCKET_PATH: " + transport::socketPathTooLong(path.size()), {});
    adviseShortLink(report, path, env);
    usable = false;
  } else {
    report.ok(fmt::format("socket path is {} bytes long; this system allows at most {}", path.size(),
                          transport::kMaxSocketPathBytes));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      const auto trimmed = whitespaceAdvice("VELMARIN_SOCKET_PATH", path);
      report.fail(fmt::format("no socket at {}", visiblyQuoted(path)), trimmed ? *trimmed : std::string(kStartApp));
    } else {
      report.fail(fmt::format("stat {}: {}", visiblyQuoted(path), std::strerror(err)),
                  "check VELMARIN_SOCKET_PATH and the permissions of the folders on its way");
    }
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    report.fail(fmt::format("{} is {}, not a socket", visiblyQuoted(path), fileKind(info.st_mode)),
                "point VELMARIN_SOCKET_PATH to the socket the Velmarin app listens on");
    return false;
  }
  report.ok(fmt::format("socket found: {}", visiblyQuoted(path)));
  return usable;
}

// ---- The app ----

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

// The steps that talk to the app, each stopping the check at its first failure.
asio::awaitable<void> talkToApp(bridge::AppClient& client, Report& report, const Paths& paths) {
  auto start = Clock::now();
  if (auto connected = co_await client.connect(); !connected) {
    const Error& error = connected.error();
    report.fail("cannot connect to the app: " + describe(error, paths), adviceFor(error, paths));
    co_return;
  }
  report.ok(fmt::format("connected to the app in {}", elapsedSince(start)));

  start = Clock::now();
  auto pong = co_await client.request("bridge.ping", "{}");
  if (!pong) {
    report.fail("bridge.ping failed: " + describe(pong.error(), paths), adviceFor(pong.error(), paths));
    co_return;
  }
  report.ok(fmt::format("bridge.ping answered in {} (token accepted)", elapsedSince(start)));

  auto tools = co_await client.request("tools/list", "{}");
  if (!tools) {
    report.fail("tools/list failed: " + describe(tools.error(), paths), adviceFor(tools.error(), paths));
    co_return;
  }
  const auto count = countTools(tools->text());
  if (!count) {
    report.fail("the app's tools/list result holds no \"tools\" list", kBadAnswer);
    co_return;
  }
  report.ok(fmt::format("tools/list: the app offers {} {}", *count, *count == 1 ? "tool" : "tools"));
}

// This task holds the client's one share outside the client's own reader and writer tasks.
// Once the last step is done, closing the connection ends those tasks, and the client goes
// with its time-limit timer: the loop then has no work left and the check ends at once,
// rather than when the timer of a request answered long ago would have fired.
asio::awaitable<void> talkToAppThenDisconnect(std::shared_ptr<bridge::AppClient> client, Report& report,
                                              const Paths& paths) {
  co_await talkToApp(*client, report, paths);
  client->disconnect();
}

void checkApp(Report& report, const Paths& paths, const CheckLimits& limits) {
  asio::io_context loop(1);
  bridge::AppClientOptions options;
  options.socketPath = paths.socket;
  options.tokenPath = paths.token;
  options.dialTimeout = limits.dial;
  options.timeouts.ping = limits.ping;
  options.timeouts.other = limits.toolsList;
  auto client = std::make_shared<bridge::AppClient>(loop.get_executor(), std::move(options),
                                                    std::make_shared<transport::CancelSignal>(),
                                                    [&report](std::string_view message) { report.note(message); });
  // The report outlives the task: run() returns only once the task and the reader are done.
  asio::co_spawn(loop, talkToAppThenDisconnect(std::move(client), report, paths), transport::rethrowUnexpected);
  loop.run();
}

}  // namespace

bool runSetupCheck(const EnvLookup& env, const CheckOutput& out, const CheckLimits& limits) {
  Report report(out);
  runSetupSteps(report, env, PathOrigin::shell, limits);
  report.summary();
  return report.passed();
}

void runSetupSteps(Report& report, const EnvLookup& env, PathOrigin origin, const CheckLimits& limits) {
  Paths paths;
  paths.socket = checkVariable(report, env, "VELMARIN_SOCKET_PATH", origin);
  paths.token = checkVariable(report, env, "VELMARIN_TOKEN_PATH", origin);
  checkOptionalVariables(report, env);
  const bool tokenUsable = !paths.token.empty() && checkTokenFile(report, paths);
  transport::wipeStackBelow(transport::kStackToWipe);  // what reading the token left there
  const bool socketUsable = !paths.socket.empty() && checkSocketPath(report, paths.socket, env);
  if (tokenUsable && socketUsable) {
    checkApp(report, paths, limits);
    transport::wipeStackBelow(transport::kStackToWipe);  // what the requests' lines left there
  } else {
    report.skip("connecting to the app, bridge.ping and tools/list: fix the problems above first");
  }
}

}  // namespace check
