// What the demo Velmarin app answers: request lines read, tokens checked, methods and
// tools answered, reply lines written. No sockets here; the server in demo_app.cpp
// moves the lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json/value.hpp"

namespace demo {

/// An app error as it travels in a reply's "error" object.
struct AppError {
  /// "VELMARIN_…" code, e.g. "VELMARIN_NOT_FOUND".
  std::string code;
  /// Human-readable text for the host.
  std::string message;
};

/// A request line that was read whole.
struct Request {
  /// The bridge's request identifier, echoed in the reply.
  std::string id;
  std::string method;
  /// The "authorization" parameter: "Bearer " and the token.
  std::string authorization;
  /// Raw JSON text of the "payload" parameter (`null` when missing); a slice of the line.
  std::string_view payload;
  /// For "tools/call", the tool's name when the payload names one; only for the log.
  std::string tool;
};

/// A request line that could not be read; answered only when it carried an id.
struct BadRequest {
  std::string id;
  std::string message;
};

/// A result value or an app error.
using Outcome = tl::expected<json::Value, AppError>;

/// What to send back, and how long to wait before sending it (the "sleep" tool).
struct Answer {
  Outcome outcome;
  std::chrono::milliseconds delay{0};
};

/// Reads one request line. The returned payload is a slice of `line`.
tl::expected<Request, BadRequest> parseRequest(std::string_view line);

/// Checks "Bearer <token>" against the token file, read afresh on every call; the
/// token is the file's content without surrounding whitespace.
std::optional<AppError> checkAuthorization(std::string_view authorization, const std::string& tokenPath);

/// Answers an authorised request by its method.
Answer answerRequest(const Request& request);

/// One reply line, line feed included: `{"jsonrpc":"2.0","id":…,"result":…}` or
/// `{"jsonrpc":"2.0","id":…,"error":{"code":…,"message":…}}`.
std::string replyLine(std::string_view id, const Outcome& outcome);

}  // namespace demo
