// Finding the token in a text the bridge is about to show, without keeping the token.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bridge {

/// What a text that the bridge shows (a log line, the set-up check's report, an error
/// message to the host) carries where the token was.
inline constexpr std::string_view kHiddenToken = "[token hidden]";

/// Remembers the last few distinct tokens read from the token file well enough to find
/// them in a text, and no better: for each, its length and a 61-bit hash keyed at random
/// (a polynomial hash modulo 2^61 - 1), which a rolling hash over the text matches. The
/// token itself is not kept, so a token that was replaced on disk while its requests wait
/// is still found in their replies. Two different texts of one length share a hash with a
/// chance of at most length / 2^61: a false match hides a few bytes too many.
///
/// An app that quotes the token often quotes it encoded: inside a JSON text it made itself
/// (`\"`, `\\`, `\/`, `\n`, `\uXXXX` for some characters or for all, a surrogate pair for
/// characters past U+FFFF), percent-encoded (`%2F`, `%2f`), or both, JSON around the
/// percent-encoding. So the text is searched as it is and as each of these decodings reads
/// it, and a token found in a decoding hides the encoded run it came from.
class TokenTraces {
 public:
  /// How many distinct tokens are remembered: the newest ones.
  static constexpr std::size_t kRemembered = 4;
  /// The shortest piece of the current token that is hidden on its own, wherever it stands:
  /// an app that cuts the token (a prefix in a log, a suffix after a line break) shows no
  /// piece this long. Shorter pieces are too likely to be ordinary text.
  static constexpr std::size_t kPieceLength = 12;

  /// Traces hashed with `key` (any value; a random one keeps the chance of a false match
  /// that low whatever the texts are).
  explicit TokenTraces(std::uint64_t key);

  /// Remembers `token` as the newest (it may be the newest already).
  void remember(std::string_view token);
  /// Replaces by kHiddenToken each run of bytes in `text` that is, raw or in one of the
  /// encodings above, a remembered token or a piece of at least kPieceLength bytes of
  /// `current` (the token the file holds now, which the caller has in hand; the pieces'
  /// hashes live only during the call). Runs that overlap become one marker. A text it
  /// changes has its old bytes wiped.
  void hideIn(std::string& text, std::string_view current = {}) const;

 private:
  struct Trace {
    std::size_t length = 0;
    std::uint64_t hash = 0;
  };

  std::uint64_t base_;
  std::array<Trace, kRemembered> traces_{};  // the newest first; length 0: none
};

}  // namespace bridge
