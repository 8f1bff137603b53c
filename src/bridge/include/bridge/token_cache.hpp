// The bearer token, read from its file once per turn of the event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "bridge/error.hpp"

namespace bridge {

/// "Bearer " and the token file's content, read at most once per turn of the loop: the
/// requests that start in one turn start at the same instant as far as the file can tell,
/// and a batch of them costs one read. The copy is wiped when the turn ends.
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

 private:
  struct Turn;
  asio::any_io_executor executor_;
  std::string path_;
  // What this turn read; a handler posted when it was read drops it at the end of the turn.
  std::shared_ptr<Turn> turn_;
};

}  // namespace bridge
