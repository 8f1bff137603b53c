#include "bridge/reply_dispatch.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "bridge/uuid.hpp"

namespace bridge {
namespace {

using Kind = ReplyOutcome::Kind;

class NoCall final : public PendingCall {
 public:
  void complete(CallOutcome) override {}
};

/// What a reply's outcome must be: its kind, and the result's text, the error's code and
/// message, or the detail.
struct Expected {
  Kind kind;
  std::string result{};
  std::string errorCode{};
  std::string detail{};
};

struct Row {
  std::string name;
  std::string line;  // "$ID" stands for the waiting request's id
  Expected expected;
};

// Hides "SECRET", the token of these tests.
void hideSecret(std::string& text) {
  for (std::size_t at; (at = text.find("SECRET")) != std::string::npos;) text.replace(at, 6, "[hidden]");
}

class ReplyDispatchTest : public testing::TestWithParam<Row> {};

TEST_P(ReplyDispatchTest, SaysWhatBecameOfTheLine) {
  const Row& row = GetParam();
  UuidSource uuids;
  PendingTable pending;
  const Uuid id = uuids.next();
  std::unique_ptr<PendingCall> call = std::make_unique<NoCall>();
  pending.add(call, QueuedLine{id, "tools/call", std::chrono::seconds(30), ConnectionId{1}, 10},
              PendingTable::Clock::now());
  ASSERT_EQ(call, nullptr);
  std::string line = row.line;
  if (const auto at = line.find("$ID"); at != std::string::npos) line.replace(at, 3, id.text());

  ReplyOutcome out = dispatchReply(line, pending, ReplyTexts{hideSecret});

  EXPECT_EQ(out.kind, row.expected.kind);
  EXPECT_EQ(out.detail, row.expected.detail);
  if (row.expected.kind != Kind::delivered) {
    EXPECT_EQ(out.call, nullptr);
    EXPECT_EQ(pending.size(), 1U) << "a reply not delivered took the waiting request";
    return;
  }
  ASSERT_NE(out.call, nullptr);
  EXPECT_EQ(out.call->id(), id.text());
  EXPECT_EQ(pending.size(), 0U);
  ASSERT_TRUE(out.outcome.has_value());
  if (row.expected.errorCode.empty()) {
    ASSERT_TRUE(out.outcome->has_value()) << out.outcome->error().message;
    EXPECT_EQ((*out.outcome)->text(), row.expected.result);
  } else {
    ASSERT_FALSE(out.outcome->has_value());
    ASSERT_TRUE(out.outcome->error().appError.has_value());
    EXPECT_EQ(out.outcome->error().appError->code, row.expected.errorCode);
    EXPECT_EQ(out.outcome->error().message, row.expected.result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReplyDispatchTest,
    testing::Values(
        Row{"Blank", " \t\r", {Kind::blank}},
        // A result passes untouched, token and all: it is the host's answer, not a message.
        Row{"Result", R"( {"id":"$ID","result":{"text":"SECRET"}} )", {Kind::delivered, R"({"text":"SECRET"})"}},
        Row{"NeitherResultNorError", R"({"id":"$ID"})", {Kind::delivered, "null"}},
        Row{"AppErrorHasTheTokenHidden",
            R"({"id":"$ID","error":{"code":"SECRET_CODE","message":"refused SECRET"}})",
            {Kind::delivered, "refused [hidden]", "[hidden]_CODE"}},
        Row{"DroppedIdHasTheTokenHidden", R"({"id":"late-SECRET","result":1})", {Kind::dropped, {}, {}, "late-[hidden]"}},
        Row{"Unreadable", R"(sure)",
            {Kind::unreadable, {}, {}, "unexpected character 's' at offset 0, expected a value"}}),
    [](const testing::TestParamInfo<Row>& row) { return row.param.name; });

// Hiding the token reads its file: a dropped reply that nobody shows costs none of it.
TEST(ReplyDispatchTest, UnwantedDroppedIdsAreNotHidden) {
  PendingTable pending;
  int hidden = 0;
  const ReplyOutcome out =
      dispatchReply(R"({"id":"nobody","result":1})", pending, ReplyTexts{[&](std::string&) { ++hidden; }, false});
  EXPECT_EQ(out.kind, Kind::dropped);
  EXPECT_EQ(out.detail, "");
  EXPECT_EQ(hidden, 0);
}

}  // namespace
}  // namespace bridge
