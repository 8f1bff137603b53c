// The host's side: MCP (JSON-RPC 2.0) messages read from and written to standard streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "json/raw_json.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace protocol {

/// One line from the host, read as a message. Raw fields are slices of that line.
struct McpMessage {
  /// The raw text of the value of the key "id", exactly so spelled; unset for a notification.
  std::optional<std::string_view> id;
  /// The dispatch key; empty when absent or null.
  std::string method;
  /// The exact text of "params", `null` included; unset when the key is absent.
  std::optional<std::string_view> params;

  /// True when the message has an "id": it is a request and gets exactly one response.
  bool isRequest() const { return id.has_value(); }
};

/// The JSON-RPC error object.
struct McpError {
  /// The JSON-RPC error code.
  int code = 0;
  /// The text the host shows.
  std::string message;
};

/// A result: a value the bridge built, or a raw JSON text passed through.
using McpResult = std::variant<json::Value, json::RawJson>;

/// One response line to the host: a result or an error for the request with this id.
struct McpResponse {
  /// The request's id, raw.
  std::string_view id;
  /// What the request produced.
  std::variant<McpResult, McpError> outcome;
};

/// Reads one line from the host: a JSON object (or `null`, an empty message).
tl::expected<McpMessage, json::ParseError> readMcpMessage(std::string_view line);

/// The compact JSON text of a response followed by one line feed.
std::string responseLine(const McpResponse& response);

/// The result of "initialize", built afresh on every call.
json::Value initializeResult();

/// The error of a request whose method the bridge does not serve.
McpError methodNotFoundError(std::string_view method);

}  // namespace protocol
