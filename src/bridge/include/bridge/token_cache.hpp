// The bearer token, read from its file once per turn of the event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "bridge/error.hpp"
#include "bridge/token_traces.hpp"

namespace bridge {

/// "Bearer " and the token file's content, read at most once per turn of the loop: the
/// requests that start in one turn start at the same instant as far as the file can tell,
/// and a batch of them costs one read. The copy is wiped when the turn ends; what stays is
/// only the traces that find the last few tokens in a text about to be shown.
class TokenCache {
 public:
  /// Reads the token from `path` (see readTokenFile) on the loop of `executor`.
  TokenCache(asio::any_io_executor executor, std::string path);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;
  ~TokenCache();

  /// The authorization value as the file holds it now, or why the file gives none. The view
  /// lasts until the end of the current turn of the loop.
  tl::expected<std::string_view, Error> authorization();
  /// Replaces the token in `text` (from the app, and about to be shown) by kHiddenToken: the
  /// token the file holds now and its pieces, and the last few that requests carried, raw or
  /// encoded (see TokenTraces).
  /// Reads the file unless this turn has; for the rare texts that are shown, never for a
  /// result.
  void hideIn(std::string& text);

 private:
  struct Turn;
  asio::any_io_executor executor_;
  std::string path_;
  // What this turn read; a handler posted when it was read drops it at the end of the turn.
  std::shared_ptr<Turn> turn_;
  TokenTraces traces_;
};

}  // namespace bridge
