// Where one reply line from the app goes: to the waiting request whose id it carries, or
// nowhere, and why. No socket and no log: the connection's reader acts on the outcome.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/pending_table.hpp"
#include "transport/line_framer.hpp"

namespace bridge {

/// How the app's texts that an outcome carries are made fit to show.
struct ReplyTexts {
  /// Hides the token in a text (see TokenCache::hideIn); unset, nothing is hidden.
  std::function<void(std::string& text)> hideToken;
  /// The id of a dropped reply is wanted (it costs hiding the token in it); unwanted, the
  /// outcome carries none.
  bool droppedIds = true;
};

/// What became of one reply line.
struct ReplyOutcome {
  enum class Kind {
    /// Nothing but JSON white space: ignored.
    blank,
    /// Not a reply the bridge can read; `detail` says why.
    unreadable,
    /// For no waiting request (late after its time limit, or for nobody); `detail` is its
    /// id when ReplyTexts::droppedIds asks for it.
    dropped,
    /// `call` is taken from the table, and ends with `outcome`.
    delivered,
  };
  Kind kind = Kind::blank;
  /// The call the reply answers (delivered).
  std::unique_ptr<PendingCall> call;
  /// The app's result, which lies in the line, or its error (delivered).
  std::optional<CallOutcome> outcome;
  /// Why it is unreadable, or the dropped reply's id; the token hidden.
  std::string detail;
};

/// Reads `line` and takes the request it answers out of `pending`. The app's results pass
/// untouched; its error objects, the ids of dropped replies and why a line is unreadable
/// have the token hidden by `texts`, since they are shown in logs and messages. `lines`,
/// when given, is the framer that returned `line`: a delivered result may take its buffer.
ReplyOutcome dispatchReply(std::string_view line, PendingTable& pending, const ReplyTexts& texts,
                           transport::LineFramer* lines = nullptr);

}  // namespace bridge
