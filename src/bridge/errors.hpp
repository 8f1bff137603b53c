// Errors as values: a text, an optional cause, and the app's error object when there was one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace bridge {

struct MCPError;

/// An app error object, as the host gets it: the app's code, the JSON-RPC code chosen for
/// it, and the app's message. Its error text is the message alone.
struct BridgeError {
  /// The app's error code, verbatim.
  std::string Code;
  /// The JSON-RPC error code that the host receives.
  int MCPCode = 0;
  /// The app's message, verbatim.
  std::string Message;

  /// The error text: `Message` alone.
  const std::string& Error() const { return Message; }
};

/// A failure: its text, an optional system error code, an optional app error object and an
/// optional cause that stays reachable behind a wrapping text.
class Error {
 public:
  /// A plain error with this text.
  explicit Error(std::string text, std::error_code code = {});
  /// An error that reports an app error object; its text is the object's message.
  Error(BridgeError bridgeError);  // NOLINT(google-explicit-constructor): a BridgeError is an error

  /// A new error whose text is `text`, keeping `cause` reachable (the `%w` of a format).
  static Error wrap(std::string text, Error cause);

  /// The text that this error prints.
  const std::string& text() const { return text_; }
  /// The system error code of this error itself, if it came from the system.
  std::error_code code() const { return code_; }
  /// The error that this one wraps, if any.
  const Error* cause() const { return cause_.get(); }
  /// The first app error object along the chain from this error through its causes.
  const BridgeError* findBridgeError() const;
  /// True when this error or one of its causes carries `code`.
  bool hasCode(std::error_code code) const;

 private:
  std::string text_;
  std::error_code code_;
  std::optional<BridgeError> bridgeError_;
  std::shared_ptr<const Error> cause_;
};

/// Builds a BridgeError from its three fields.
BridgeError NewBridgeError(std::string code, int mcpCode, std::string message);

/// The JSON-RPC error code for an app error code (compared whole, case-sensitive).
int MapErrorCode(std::string_view appCode);

/// The error object of a request whose method the bridge does not serve.
MCPError methodNotFoundError(std::string_view method);

}  // namespace bridge
