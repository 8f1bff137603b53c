// The bridge's failures, as values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
  /// The token file cannot be opened or read (permissions, an I/O error); `cause` says why.
  tokenUnreadable,
  /// The token file is not a regular file (a folder, a FIFO, a device, a socket).
  tokenNotRegularFile,
  /// The token file is larger than allowed.
  tokenTooLarge,
  /// The token is not UTF-8 text, so no request line can carry it as it is.
  tokenNotText,
  /// A dial of the app's socket failed (nothing listens, refused, timed out, path too long);
  /// `cause` says why.
  dialFailed,
  /// The app's socket is served by a process of another user, or one that cannot be named
  /// (then `cause` says why).
  peerRejected,
  /// Every dial of a request failed.
  notConnected,
  /// The connection ended or failed while the request waited ("Socket closed", a read error
  /// with its `cause`, a reply line over the limit).
  connectionLost,
  /// The request's line could not be written to the app, or not within its time limit;
  /// `cause` says why.
  writeFailed,
  /// The app did not answer within the request's time limit.
  timedOut,
  /// The run was cancelled (SIGINT, SIGTERM).
  cancelled,
  /// Memory ran out while handling the request.
  outOfMemory,
  /// The app does not read its requests: too many bytes already wait for it.
  appNotReading,
  /// The requests in flight hold as much as they may (Limits::inFlightBytes): too many, or
  /// too large, wait for the app.
  tooMuchInFlight,
  /// An answer would be longer than the longest line the bridge writes.
  answerTooLong,
  /// The request's params or the app's result do not have the expected shape.
  badShape,
  /// The app answered with an error object.
  appError,
};

/// Why something failed: its kind, the text that is logged or shown to the host, the
/// system's error behind it, and the app's error object when the app itself refused the
/// request (it is mapped to a JSON-RPC code at the edge).
struct Error {
  /// A failure of kind `k` with this text, and the system's error that caused it, if any.
  Error(ErrorKind k, std::string text, std::error_code why = {})
      : kind(k), message(std::move(text)), cause(why) {}
  /// The app's refusal; its text is the object's message.
  explicit Error(protocol::AppErrorObject object)
      : kind(ErrorKind::appError), message(object.message), appError(std::move(object)) {}

  /// What kind of failure it is.
  ErrorKind kind = ErrorKind::other;
  /// The text: the app's message for an app error.
  std::string message;
  /// The system's error when a system call failed (its text is part of `message`), so that
  /// a reader can word the failure in its own terms; empty otherwise.
  std::error_code cause;
  /// Set when the app answered with an error object.
  std::optional<protocol::AppErrorObject> appError;
  /// Where in a file the failure lies (its text says so too): the token file's first byte
  /// that is not UTF-8.
  std::optional<std::size_t> offset;
};

/// The text of every failure for lack of memory, in errors and fatal lines alike.
inline constexpr std::string_view kOutOfMemoryText = "out of memory";

/// The text of work cut short by SIGINT or SIGTERM.
inline constexpr std::string_view kCancelledText = "context canceled";

/// Work cut short by SIGINT or SIGTERM. Its text fits in a string's inline buffer, so making
/// it allocates nothing.
inline Error cancelledError() { return Error{ErrorKind::cancelled, std::string(kCancelledText)}; }

/// A failure for lack of memory. Its text fits in a string's inline buffer, so making it
/// allocates nothing.
inline Error outOfMemoryError() { return Error{ErrorKind::outOfMemory, std::string(kOutOfMemoryText)}; }

}  // namespace bridge
