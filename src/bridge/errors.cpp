#include "bridge/errors.hpp"

#include <fmt/format.h>

#include "bridge/types.hpp"

namespace bridge {

Error::Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

Error::Error(BridgeError bridgeError) : text_(bridgeError.Message), bridgeError_(std::move(bridgeError)) {}

Error Error::wrap(std::string text, Error cause) {
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

const BridgeError* Error::findBridgeError() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->bridgeError_) return &*e->bridgeError_;
  }
  return nullptr;
}

bool Error::hasCode(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

BridgeError NewBridgeError(std::string code, int mcpCode, std::string message) {
  return BridgeError{std::move(code), mcpCode, std::move(message)};
}

int MapErrorCode(std::string_view appCode) {
  if (appCode == "VELMARIN_UNAUTHORIZED") return -32600;
  if (appCode == "VELMARIN_NOT_FOUND" || appCode == "VELMARIN_INVALID_INPUT") return -32602;
  // VELMARIN_TIMEOUT, VELMARIN_INTERNAL, VELMARIN_APP_NOT_RUNNING and every unknown code.
  return -32603;
}

MCPError methodNotFoundError(std::string_view method) {
  return MCPError{-32601, fmt::format("Method not found: {}", method)};
}

}  // namespace bridge
