#include "bridge/token_cache.hpp"

#include <optional>

#include <asio/post.hpp>

#include "bridge/config.hpp"
#include "bridge/fatal.hpp"
#include "transport/random.hpp"
#include "transport/wipe.hpp"

namespace bridge {

using transport::kStackToWipe;
using transport::wipe;
using transport::wipeStackBelow;

struct TokenCache::Turn {
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { forget(); }

  void forget() {
    if (read && *read) wipe(**read);
    read.reset();
  }

  std::optional<tl::expected<std::string, Error>> read;
};

namespace {

constexpr std::string_view kBearer = "Bearer ";

// The key of the traces: random, so that no text can be made to match a trace on purpose.
std::uint64_t traceKey() {
  std::uint64_t key = 0;
  if (auto failed = transport::fillRandom(&key, sizeof key)) {
    exitFatal("secure random source failed: " + failed.message());  // as for request identifiers
  }
  return key;
}

}  // namespace

TokenCache::TokenCache(asio::any_io_executor executor, std::string path)
    : executor_(std::move(executor)), path_(std::move(path)), turn_(std::make_shared<Turn>()), traces_(traceKey()) {}

TokenCache::~TokenCache() { turn_->forget(); }

tl::expected<std::string_view, Error> TokenCache::authorization() {
  if (!turn_->read) {
    // Posted first, so that nothing stays cached past this turn even if posting fails: it
    // runs after every handler that is ready now, at the end of this turn.
    asio::post(executor_, [turn = turn_] {
      turn->forget();
      wipeStackBelow(kStackToWipe);  // what the turn's requests left of the token there
    });
    auto token = readTokenFile(path_);
    if (!token) return tl::unexpected(turn_->read.emplace(tl::unexpected(std::move(token.error()))).error());
    struct WipeToken {
      std::string& token;
      ~WipeToken() { wipe(token); }
    } wipeToken{*token};
    traces_.remember(*token);
    std::string value;
    value.reserve(kBearer.size() + token->size());
    value += kBearer;
    value += *token;
    turn_->read.emplace(std::move(value));
  }
  if (!*turn_->read) return tl::unexpected(turn_->read->error());
  return std::string_view(**turn_->read);
}

void TokenCache::hideIn(std::string& text) {
  // The token the file holds now is among the traces from here on, and its pieces are
  // looked for too.
  auto value = authorization();
  traces_.hideIn(text, value ? value->substr(kBearer.size()) : std::string_view());
}

}  // namespace bridge
