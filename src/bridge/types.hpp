// The JSON records of both sides: MCP messages on stdio, bridge requests and replies on the
// app's socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "bridge/util.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace bridge {

/// One line from the host, read as a message. Raw fields are slices of that line.
struct MCPMessage {
  /// Read and ignored.
  std::string JSONRPC;
  /// The raw text of the value of the key "id", exactly so spelled; unset for a notification.
  std::optional<std::string_view> ID;
  /// The dispatch key; empty when absent or null.
  std::string Method;
  /// The exact text of "params", `null` included; unset when the key is absent.
  std::optional<std::string_view> Params;
};

/// The JSON-RPC error object.
struct MCPError {
  int Code = 0;
  std::string Message;
};

/// A result: a value the bridge built, or a raw JSON text passed through.
using MCPResult = std::variant<json::Value, RawJSON>;

/// One line to the host. Exactly one of Result and Error is set.
struct MCPResponse {
  /// The request's id, raw.
  std::string_view ID;
  std::optional<MCPResult> Result;
  std::optional<MCPError> Error;
};

/// What the bridge sends to the app with each request.
struct BridgeRequestParams {
  std::string TraceID;
  std::string Authorization;
  /// The method's arguments as a raw JSON text, written compacted.
  std::string_view Payload;
};

/// One request line to the app.
struct BridgeRequest {
  std::string ID;
  std::string Method;
  BridgeRequestParams Params;
};

/// The error object of an app reply.
struct BridgeAppError {
  std::string Code;
  std::string Message;
};

/// One reply line from the app. Raw fields are slices of that line.
struct BridgeResponse {
  std::string JSONRPC;
  std::string ID;
  /// The exact text of "result", `null` included; unset when the key is missing.
  std::optional<std::string_view> Result;
  /// Unset when the key is missing or null.
  std::optional<BridgeAppError> Error;
};

/// How a line from the host reads.
struct ReadMessage {
  MCPMessage message;
  /// True when the object has the key "id", spelled exactly so: the message is a request.
  bool isRequest = false;
};

/// Reads one line from the host: a JSON object (or `null`, an empty message).
tl::expected<ReadMessage, json::ParseError> readMCPMessage(std::string_view line);

/// Reads one reply line from the app.
tl::expected<BridgeResponse, json::ParseError> readBridgeResponse(std::string_view line);

/// The compact JSON text of a response followed by one line feed.
std::string responseLine(const MCPResponse& response);

/// The compact JSON text of a request followed by one line feed.
std::string requestLine(const BridgeRequest& request);

/// The result of "initialize", built afresh on every call.
json::Value initializeResult();

}  // namespace bridge
