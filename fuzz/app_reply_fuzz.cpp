// Fuzzes an app reply line from reading to its delivery through the connection reader's own
// dispatch, against a table of three waiting requests. On every input: nothing crashes; a
// reply reaches the one request whose id it carries, or none, and that request leaves the
// table; no text it shows (an error, a dropped id, why a line is unreadable) holds a piece
// of 12 bytes of the token as it is written, however the app encoded it.
//
// Request ids are drawn at random, so an input names them by placeholder: "$0", "$1" and
// "$2" stand for the ids of the three waiting requests; "$T" stands for the token.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/pending_table.hpp"
#include "bridge/reply_dispatch.hpp"
#include "bridge/token_traces.hpp"
#include "bridge/uuid.hpp"
#include "json/raw_json.hpp"
#include "protocol/app_message.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

struct CountingCall final : bridge::PendingCall {
  explicit CountingCall(int& completions) : completions_(completions) {}
  void complete(bridge::CallOutcome) override { ++completions_; }
  int& completions_;
};

// The token of this app: a `/` and a character past ASCII, which encoders escape.
constexpr std::string_view kToken = "q9/Zk+Wm/\xC3\xA9-Tx7Lp0Q==";

void requireHidden(std::string_view shown) {
  for (std::size_t at = 0; at + bridge::TokenTraces::kPieceLength <= kToken.size(); ++at) {
    require(shown.find(kToken.substr(at, bridge::TokenTraces::kPieceLength)) == std::string_view::npos,
            "a piece of the token was shown");
  }
}

// `input` with each placeholder replaced by the id or the token it stands for.
std::string withIds(std::string_view input, const std::array<bridge::Uuid, 3>& ids) {
  std::string line;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '$' && i + 1 < input.size() && input[i + 1] >= '0' && input[i + 1] <= '2') {
      line += ids[static_cast<std::size_t>(input[++i] - '0')].text();
    } else if (input[i] == '$' && i + 1 < input.size() && input[i + 1] == 'T') {
      line += kToken;
      ++i;
    } else {
      line += input[i];
    }
  }
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bridge::UuidSource uuids;
  const std::array<bridge::Uuid, 3> ids = {uuids.next(), uuids.next(), uuids.next()};
  const std::string line = withIds(std::string_view(reinterpret_cast<const char*>(data), size), ids);

  bridge::PendingTable pending;
  int completions = 0;
  const bridge::ConnectionId connection{1};
  const auto now = bridge::PendingTable::Clock::now();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::unique_ptr<bridge::PendingCall> call = std::make_unique<CountingCall>(completions);
    pending.add(call, bridge::QueuedLine{ids[i], "tools/call", std::chrono::seconds(30), connection, 100 * (i + 1)},
                now);
    require(call == nullptr, "a request was not registered");
  }

  static const bridge::TokenTraces traces = [] {
    bridge::TokenTraces remembered(0x9e3779b97f4a7c15ull);
    remembered.remember(kToken);
    return remembered;
  }();
  bridge::ReplyOutcome reply = bridge::dispatchReply(
      line, pending, bridge::ReplyTexts{[](std::string& text) { traces.hideIn(text, kToken); }});
  requireHidden(reply.detail);
  if (reply.outcome && !*reply.outcome) {
    requireHidden(reply.outcome->error().message);
    if (reply.outcome->error().appError) requireHidden(reply.outcome->error().appError->code);
  }
  const auto waiting = [&](std::string_view id) {
    return std::any_of(ids.begin(), ids.end(), [&](const bridge::Uuid& uuid) { return uuid.text() == id; });
  };
  const bool delivered = reply.kind == bridge::ReplyOutcome::Kind::delivered;
  if (delivered) {
    require(reply.call != nullptr && reply.outcome.has_value(), "a delivered reply has no call or no outcome");
    require(waiting(reply.call->id()), "a reply reached a request that does not wait");
    const auto read = protocol::readAppReply(json::trimJsonSpace(line));
    require(read && read->id == reply.call->id(), "a reply reached a request of another id");
    reply.call->complete(std::move(*reply.outcome));
  } else {
    require(reply.call == nullptr, "a reply not delivered took a request");
  }
  if (reply.kind == bridge::ReplyOutcome::Kind::dropped) {
    require(!waiting(reply.detail), "a reply for a waiting request was dropped");
  }
  if (reply.kind == bridge::ReplyOutcome::Kind::blank) {
    require(json::isBlank(line), "a line with text was taken for a blank one");
  }
  require(completions == (delivered ? 1 : 0), "a reply was delivered more than once, or not as reported");
  require(pending.size() == ids.size() - static_cast<std::size_t>(completions), "a delivered request is still waiting");
  return 0;
}
