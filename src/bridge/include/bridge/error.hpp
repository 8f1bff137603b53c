// The bridge's failures, as values.
#pragma once

#include <optional>
#include <string>

#include "protocol/app_message.hpp"

namespace bridge {

/// Why something failed: the text that is logged or shown to the host, and the app's error
/// object when the app itself refused the request (it is mapped to a JSON-RPC code at the edge).
struct Error {
  /// A failure with this text.
  explicit Error(std::string text) : message(std::move(text)) {}
  /// The app's refusal; its text is the object's message.
  explicit Error(protocol::AppErrorObject object) : message(object.message), appError(std::move(object)) {}

  /// The text: the app's message for an app error.
  std::string message;
  /// Set when the app answered with an error object.
  std::optional<protocol::AppErrorObject> appError;
};

}  // namespace bridge
