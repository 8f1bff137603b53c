// The table of requests that wait for the app's reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bridge/error.hpp"
#include "json/raw_json.hpp"
#include "protocol/app_message.hpp"

namespace bridge {

/// What a waiting request receives: the app's reply, or the failure of its connection.
struct ReplyOutcome {
  /// The reply's error object, when it had one.
  std::optional<protocol::AppErrorObject> appError;
  /// The exact text of the reply's "result" (owning the reply line, so that a large result
  /// travels on uncopied); unset when the reply had no "result".
  std::optional<json::RawJson> result;
  /// Set instead of a reply when the connection failed.
  std::optional<Error> failure;
};

/// The receiving end of one waiting request. It takes exactly one result, and taking it
/// never waits.
class ReplySlot {
 public:
  virtual ~ReplySlot() = default;
  /// Hands the request its outcome; called at most once, by whoever took the entry out.
  virtual void deliver(ReplyOutcome result) = 0;
};

/// Pending requests by request identifier, each with the connection its line was written
/// on. An entry leaves the table exactly once: by resolve, failConnection or remove; the
/// one that takes it out is the only one that delivers to it.
///
/// Plain bookkeeping with no I/O, tested without an event loop.
class PendingTable {
 public:
  /// Registers a request written (or about to be written) on `connection`.
  void add(std::string id, const void* connection, ReplySlot* slot);
  /// Hands a reply to the request with this identifier; a reply that matches no entry is
  /// dropped. Returns true when it was delivered.
  bool resolve(std::string_view id, ReplyOutcome result);
  /// Fails every request written on `connection` with `err`. Requests on other connections
  /// are left waiting.
  void failConnection(const void* connection, const Error& err);
  /// Drops the entry for `id` if it is still there.
  void remove(std::string_view id);

  /// How many requests wait.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    const void* connection;
    ReplySlot* slot;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

}  // namespace bridge
