// Resources: the bridge wires the translation between the MCP shapes and the app's own (its
// rules are tested row by row in tests/protocol) to the app's methods, end to end.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace integ {
namespace {

using integ::PrintTo;

// A reply line carrying `result` for the request "$ID".
std::string reply(const std::string& result) { return resultReply("$ID", result); }
const std::string kNoResult = R"({"jsonrpc":"2.0","id":"$ID"})" "\n";

// A -32603 error whose message is the JSON reader's own (wording not fixed).
void expectReaderError(const std::optional<std::string>& line, const std::string& id) {
  ASSERT_TRUE(line) << "no response";
  const std::string head = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32603,"message":")";
  EXPECT_EQ(line->rfind(head, 0), 0u) << *line;
  EXPECT_GT(line->size(), head.size() + 3) << "empty message: " << *line;
  EXPECT_EQ(line->substr(line->size() - 3), "\"}}") << *line;
}

class ResourcesTest : public ::testing::Test, public BridgeFixture {
 protected:
  void SetUp() override { bridge = startBridge(); }

  // Ends with an orderly stop: a crash after the last response is a fault too.
  void TearDown() override {
    if (HasFatalFailure()) return;
    bridge->closeStdin();
    ASSERT_TRUE(exitsWith(*bridge, 0));
    EXPECT_EQ(bridge->stderrLines(), startLines(app.socketPath()));
  }

  // Sends `line`, answers the app request it causes with `replyLine` ("$ID"
  // stands for the request's identifier) and returns the response line.
  std::optional<std::string> exchange(const std::string& line, const std::string& replyLine,
                                      std::optional<AppRequest>* seen = nullptr) {
    std::size_t index = app.lineCount();
    if (!bridge->writeLine(line)) return std::nullopt;
    auto r = app.waitForRequest(index);
    if (seen != nullptr) *seen = r;
    if (!r || !app.send(r->id, withId(replyLine, r->id))) return std::nullopt;
    return bridge->readLine();
  }

  std::unique_ptr<BridgeProcess> bridge;
};

// resources/list: app result (as a reply line) -> MCP result.
struct ListCase {
  std::string name;
  std::string reply;
  std::string result;  // empty: a -32603 error with the reader's message
};

class ResourcesListTest : public ResourcesTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ResourcesListTest, TranslatesTheAppList) {
  std::optional<AppRequest> seen;
  auto line = exchange(mcpRequest("1", "resources/list"), GetParam().reply, &seen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "bridge.resource.list");
  EXPECT_EQ(seen->payload, "{}");
  if (GetParam().result.empty()) {
    expectReaderError(line, "1");
  } else {
    EXPECT_EQ(line, mcpResult("1", GetParam().result));
  }
}

const std::string kEmptyList = R"({"resources":[]})";

INSTANTIATE_TEST_SUITE_P(
    Resources, ResourcesListTest,
    ::testing::Values(
        ListCase{"TwoEntriesInAppOrderExtrasDropped",
                 reply(R"({"resources":[{"uri":"velmarin://b","title":"B","mimeType":"x/y","description":"d"},)"
                       R"({"title":"A","uri":"velmarin://a"}],"nextCursor":"n"})"),
                 R"({"resources":[{"mimeType":"text/plain","name":"B","uri":"velmarin://b"},)"
                 R"({"mimeType":"text/plain","name":"A","uri":"velmarin://a"}]})"},
        ListCase{"NoResult", kNoResult, kEmptyList},
        ListCase{"UriIsAnArray", reply(R"({"resources":[{"uri":[]}]})"), ""}),
    [](const auto& row) { return row.param.name; });

TEST_F(ResourcesTest, ListAppErrorIsMapped) {
  EXPECT_EQ(exchange(mcpRequest("1", "resources/list"), errorReply("$ID", "VELMARIN_UNAUTHORIZED", "who?")),
            mcpError("1", -32600, "who?"));
}

// resources/read: the params the host sends -> the payload the app gets.
struct ReadPayload {
  std::string name;
  std::optional<std::string> params;
  std::string payload;
  std::string uri;  // as written back in the result
};

class ResourcesReadPayloadTest : public ResourcesTest, public ::testing::WithParamInterface<ReadPayload> {};

TEST_P(ResourcesReadPayloadTest, SendsOnlyTheUri) {
  std::optional<AppRequest> seen;
  auto line = exchange(mcpRequest("1", "resources/read", GetParam().params), reply(R"({"content":"c"})"), &seen);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "bridge.resource.read");
  EXPECT_EQ(seen->payload, GetParam().payload);
  EXPECT_EQ(line, mcpResult("1", R"({"contents":[{"mimeType":"text/plain","text":"c","uri":")" + GetParam().uri +
                                     R"("}]})"));
}

INSTANTIATE_TEST_SUITE_P(
    Resources, ResourcesReadPayloadTest,
    ::testing::Values(
        ReadPayload{"Uri", R"({ "uri" : "velmarin://doc/1" })", R"({"uri":"velmarin://doc/1"})", "velmarin://doc/1"},
        ReadPayload{"NoParams", std::nullopt, R"({"uri":""})", ""}),
    [](const auto& row) { return row.param.name; });

// resources/read: the app's read result -> MCP result, for the uri "doc".
struct ReadResult {
  std::string name;
  std::string reply;
  std::string response;  // empty: a -32603 error with the reader's message
};

class ResourcesReadResultTest : public ResourcesTest, public ::testing::WithParamInterface<ReadResult> {};

TEST_P(ResourcesReadResultTest, BuildsTheContents) {
  auto line = exchange(mcpRequest("1", "resources/read", R"({"uri":"doc"})"), GetParam().reply);
  if (GetParam().response.empty()) {
    expectReaderError(line, "1");
  } else {
    EXPECT_EQ(line, GetParam().response);
  }
}

std::string contents(const std::string& text) {
  return mcpResult("1", R"({"contents":[{"mimeType":"text/plain","text":")" + text + R"(","uri":"doc"}]})");
}

INSTANTIATE_TEST_SUITE_P(
    Resources, ResourcesReadResultTest,
    ::testing::Values(
        ReadResult{"ContentEscapedTitleAndUriDropped",
                   reply(R"({"uri":"elsewhere","content":"hello <b>\nworld","title":"Doc","size":3})"),
                   contents(R"(hello \u003cb\u003e\nworld)")},
        ReadResult{"NoResult", kNoResult, contents("")},
        ReadResult{"AppErrorMapped", errorReply("$ID", "VELMARIN_NOT_FOUND", "missing"),
                   mcpError("1", -32602, "missing")},
        ReadResult{"ContentIsANumber", reply(R"({"content":5})"), ""}),
    [](const auto& row) { return row.param.name; });

// Read params that do not fit: answered -32603 without contacting the app.
struct BadParams {
  std::string name;
  std::string params;
};

class ResourcesReadBadParamsTest : public ResourcesTest, public ::testing::WithParamInterface<BadParams> {};

TEST_P(ResourcesReadBadParamsTest, FailsWithoutContactingTheApp) {
  ASSERT_TRUE(bridge->writeLine(mcpRequest("7", "resources/read", GetParam().params)));
  expectReaderError(bridge->readLine(), "7");
  bridge->closeStdin();
  ASSERT_TRUE(bridge->waitExit());
  EXPECT_EQ(app.lineCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Resources, ResourcesReadBadParamsTest,
                         ::testing::Values(BadParams{"NumericUri", R"({"uri":5})"}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace integ
