#include "protocol/routing.hpp"

#include "protocol/app_message.hpp"
#include "protocol/resources.hpp"

namespace protocol {

namespace {

// The route is made first, then filled: g++ 12 takes a json::Value moved into a variant
// being made for maybe uninitialized.
Route localAnswer(json::Value result) {
  Route route(std::in_place_type<LocalAnswer>);
  std::get<LocalAnswer>(route).result = std::move(result);
  return route;
}

Forward forwardAs(std::string_view appMethod, std::string_view payload, AnswerShape shape) {
  Forward forward;
  forward.appMethod = appMethod;
  forward.payloadSlice = payload;
  forward.shape = shape;
  return forward;
}

Route routeResourceRead(std::string_view params) {
  auto uri = resourceUri(params);
  // The app is not asked: the host gets the reader's words under the internal error code.
  if (!uri) return Refusal{McpError{-32603, uri.error().message()}};
  Forward forward = forwardAs("bridge.resource.read", {}, AnswerShape::resourcesRead);
  forward.builtPayload = resourceReadPayload(*uri);
  forward.uri = std::move(*uri);
  return forward;
}

}  // namespace

Route routeRequest(const McpMessage& message) {
  const std::string_view method = message.method;
  const std::string_view params = message.params.value_or("");
  // Answered here.
  if (method == "initialize") return localAnswer(initializeResult());
  if (method == "initialized") return localAnswer(json::Value(json::Value::Object{}));
  if (method == "prompts/list") {
    json::Value result;
    result["prompts"] = json::Value::Array{};
    return localAnswer(std::move(result));
  }
  // Forwarded to the app, results passed through as raw text.
  if (method == "ping") return forwardAs("bridge.ping", kEmptyObject, AnswerShape::passThrough);
  if (method == "tools/list") return forwardAs("tools/list", kEmptyObject, AnswerShape::passThrough);
  if (method == "tools/call") return forwardAs("tools/call", rawOrEmpty(params), AnswerShape::passThrough);
  // Translated between the MCP shapes and the app's.
  if (method == "resources/list") {
    return forwardAs("bridge.resource.list", rawOrEmpty(params), AnswerShape::resourcesList);
  }
  if (method == "resources/read") return routeResourceRead(params);
  return Refusal{methodNotFoundError(method)};
}

}  // namespace protocol
