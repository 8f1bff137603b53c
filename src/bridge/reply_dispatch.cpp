#include "bridge/reply_dispatch.hpp"

#include <utility>

#include "json/raw_json.hpp"
#include "protocol/app_message.hpp"

namespace bridge {

namespace {

void hide(const ReplyTexts& texts, std::string& text) {
  if (texts.hideToken) texts.hideToken(text);
}

}  // namespace

ReplyOutcome dispatchReply(std::string_view line, PendingTable& pending, const ReplyTexts& texts,
                           transport::LineFramer* lines) {
  ReplyOutcome out;
  const std::string_view trimmed = json::trimJsonSpace(line);
  if (trimmed.empty()) return out;
  auto reply = protocol::readAppReply(trimmed);
  if (!reply) {
    out.kind = ReplyOutcome::Kind::unreadable;
    out.detail = reply.error().message();
    hide(texts, out.detail);
    return out;
  }
  out.call = pending.take(reply->id);
  if (!out.call) {
    out.kind = ReplyOutcome::Kind::dropped;
    if (texts.droppedIds) {
      out.detail = std::move(reply->id);
      hide(texts, out.detail);
    }
    return out;
  }
  out.kind = ReplyOutcome::Kind::delivered;
  if (reply->error) {
    // The app's words go to the host, the log and the set-up check's report: an app that
    // quotes the token it refused must not get it shown there.
    hide(texts, reply->error->code);
    hide(texts, reply->error->message);
    out.outcome = tl::unexpected(Error(std::move(*reply->error)));
  } else {
    out.outcome = reply->result ? AppResult(*reply->result, lines) : AppResult("null");
  }
  return out;
}

}  // namespace bridge
