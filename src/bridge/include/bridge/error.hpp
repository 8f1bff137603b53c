// The bridge's failures, as values.
#pragma once

#include <optional>
#include <string>

#include "protocol/app_message.hpp"

namespace bridge {

/// What kind of failure an Error is, for code that must act on it: nothing decides by an
/// error's text.
enum class ErrorKind {
  /// Anything not listed below; the text says what.
  other,
  /// A required environment variable is not set.
  variableMissing,
  /// Nothing exists at the token file's path.
  tokenMissing,
  /// The token file holds only white space.
  tokenEmpty,
  /// The token file cannot be opened or read (permissions, a folder, an I/O error).
  tokenUnreadable,
  /// The token file is not a regular file (a FIFO, a device, a socket).
  tokenNotRegularFile,
  /// The token file is larger than allowed.
  tokenTooLarge,
  /// A dial of the app's socket failed (nothing listens, refused, timed out, path too long).
  dialFailed,
  /// The app's socket is served by a process of another user, or one that cannot be named.
  peerRejected,
  /// Every dial of a request failed.
  notConnected,
  /// The connection ended or failed while the request waited ("Socket closed", a read error,
  /// a reply line over the limit).
  connectionLost,
  /// The request's line could not be written to the app.
  writeFailed,
  /// The app did not answer within the request's time limit.
  timedOut,
  /// The run was cancelled (SIGINT, SIGTERM).
  cancelled,
  /// Memory ran out while handling the request.
  outOfMemory,
  /// The app does not read its requests: too many bytes already wait for it.
  appNotReading,
  /// The request's params or the app's result do not have the expected shape.
  badShape,
  /// The app answered with an error object.
  appError,
};

/// Why something failed: its kind, the text that is logged or shown to the host, and the
/// app's error object when the app itself refused the request (it is mapped to a JSON-RPC
/// code at the edge).
struct Error {
  /// A failure with this text, of no particular kind.
  explicit Error(std::string text) : message(std::move(text)) {}
  /// A failure of kind `k` with this text.
  Error(ErrorKind k, std::string text) : kind(k), message(std::move(text)) {}
  /// The app's refusal; its text is the object's message.
  explicit Error(protocol::AppErrorObject object)
      : kind(ErrorKind::appError), message(object.message), appError(std::move(object)) {}

  /// What kind of failure it is.
  ErrorKind kind = ErrorKind::other;
  /// The text: the app's message for an app error.
  std::string message;
  /// Set when the app answered with an error object.
  std::optional<protocol::AppErrorObject> appError;
};

}  // namespace bridge
