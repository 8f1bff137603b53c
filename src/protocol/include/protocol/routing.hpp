// Where each host request goes: answered by the bridge, forwarded to the app, or refused.
// A pure function of the message, no I/O.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/value.hpp"
#include "protocol/mcp_message.hpp"

namespace protocol {

/// How a forwarded request's result reaches the host.
enum class AnswerShape {
  /// The app's result as it is.
  passThrough,
  /// Translated to the MCP shape of "resources/list".
  resourcesList,
  /// Translated to the MCP shape of "resources/read" for the uri asked for.
  resourcesRead,
};

/// A request the bridge answers itself.
struct LocalAnswer {
  /// The result it gets.
  json::Value result;
};

/// A request forwarded to the app.
struct Forward {
  /// The app method: a constant, valid for the whole run.
  std::string_view appMethod;
  /// The payload as a raw JSON text: a slice of the message's params or a constant, unless
  /// it had to be built (builtPayload).
  std::string_view payloadSlice;
  /// A payload the routing built; empty when payloadSlice is the payload.
  std::string builtPayload;
  /// How the app's result is translated.
  AnswerShape shape = AnswerShape::passThrough;
  /// The resource asked for ("resources/read").
  std::string uri;

  /// The payload to send.
  std::string_view payload() const { return builtPayload.empty() ? payloadSlice : std::string_view(builtPayload); }
};

/// A request refused without asking the app.
struct Refusal {
  /// The error it gets.
  McpError error;
};

/// Where a request goes. A Forward may hold slices of the message's line.
using Route = std::variant<LocalAnswer, Forward, Refusal>;

/// Where the request `message` goes, by its method (compared whole, case-sensitive) and
/// its params.
Route routeRequest(const McpMessage& message);

}  // namespace protocol
