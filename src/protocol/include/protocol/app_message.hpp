// The app's side: request and reply lines on the app's socket, and how its error codes
// reach the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json/reader.hpp"

namespace protocol {

/// One request line to the app.
struct AppRequest {
  /// A fresh UUID that the reply carries back.
  std::string_view id;
  /// The app's method name.
  std::string_view method;
  /// A fresh UUID for the app's logs.
  std::string_view traceId;
  /// "Bearer " and the token.
  std::string_view authorization;
  /// The method's arguments as a raw JSON text, written compacted.
  std::string_view payload;
};

/// The app's error codes, for the code that acts on them: a code's text is read once, when
/// its reply is (appErrorCodeFromText).
enum class AppErrorCode {
  /// "VELMARIN_UNAUTHORIZED": the token was refused.
  unauthorized,
  /// "VELMARIN_NOT_FOUND".
  notFound,
  /// "VELMARIN_INVALID_INPUT".
  invalidInput,
  /// "VELMARIN_TIMEOUT".
  timeout,
  /// "VELMARIN_INTERNAL".
  internal,
  /// "VELMARIN_APP_NOT_RUNNING".
  appNotRunning,
  /// Any other text.
  unknown,
};

/// The code that `text` names, compared whole and case-sensitively; unknown for any other.
AppErrorCode appErrorCodeFromText(std::string_view text);

/// The error object of an app reply.
struct AppErrorObject {
  /// The app's error code, verbatim: what is shown and logged.
  std::string code;
  /// What `code` names.
  AppErrorCode knownCode = AppErrorCode::unknown;
  /// The app's message, verbatim.
  std::string message;
};

/// One reply line from the app. Raw fields are slices of that line.
struct AppReply {
  /// The id of the request it answers.
  std::string id;
  /// The exact text of "result", `null` included; unset when the key is missing.
  std::optional<std::string_view> result;
  /// Unset when the key is missing or null.
  std::optional<AppErrorObject> error;
};

/// Reads one reply line from the app.
tl::expected<AppReply, json::ParseError> readAppReply(std::string_view line);

/// The compact JSON text of a request followed by one line feed.
std::string requestLine(const AppRequest& request);

/// The JSON-RPC error code for an app error code.
int mapErrorCode(AppErrorCode appCode);

/// The raw JSON text of an empty object.
inline constexpr std::string_view kEmptyObject = "{}";

/// A params text as received when it is not blank, else kEmptyObject.
std::string_view rawOrEmpty(std::string_view params);

}  // namespace protocol
