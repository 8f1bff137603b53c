// The app connection's flow control, run against the test build of the bridge with time
// limits of milliseconds and bounds of kilobytes: standard input is read whatever the app
// does, each forwarded request is bounded by its own time limit only, and request bytes
// waiting for the app are bounded.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

#ifndef MCPB_TESTING_BRIDGE_PATH
#error "MCPB_TESTING_BRIDGE_PATH must name the mcp-bridge-testing binary"
#endif

namespace integ {
namespace {

using testsupport::ReadMode;

// How a request of a scenario must be answered.
enum class Outcome {
  /// With the app's result, or for initialize with the bridge's own.
  answered,
  /// With the connection's failure: its line going out did not go out in time.
  writeTimedOut,
  /// Refused at once: too many bytes wait for the app.
  refused,
};

struct Sent {
  std::string method;
  std::size_t padding;  // bytes of padding in a tools/call's arguments
  Outcome outcome;
  Duration work{0};  // how long the app works on it
};

struct Flow {
  std::string name;
  std::string limits;  // MCPB_TESTING_LIMITS
  ReadMode readMode;
  std::vector<Sent> requests;  // written in this order, all at once; each one's id is its index
};
using integ::PrintTo;

std::vector<Sent> repeated(std::size_t count, const Sent& sent) { return std::vector<Sent>(count, sent); }

std::vector<Sent> joined(std::initializer_list<std::vector<Sent>> parts) {
  std::vector<Sent> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The host's line for request `index` of a scenario.
std::string hostLine(std::size_t index, const Sent& sent) {
  const std::string id = std::to_string(index);
  if (sent.method != "tools/call") return mcpRequest(id, sent.method);
  return mcpRequest(id, "tools/call",
                    R"({"name":"t","arguments":{"n":)" + id + R"(,"pad":")" + std::string(sent.padding, 'y') + R"("}})");
}

// Which request of the scenario an app request is: a tools/call carries its index, and a
// scenario has at most one ping.
std::size_t indexOf(const AppRequest& request, const std::vector<Sent>& requests) {
  if (request.method == "tools/call") {
    const std::size_t at = request.payload.find(R"("n":)") + 4;
    return std::stoul(request.payload.substr(at, request.payload.find(',', at) - at));
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].method == "ping") return i;
  }
  return 0;
}

std::string answerTo(std::size_t index, const Sent& sent) {
  const std::string id = std::to_string(index);
  if (sent.method == "initialize") return mcpResult(id, kInitializeResult);
  if (sent.method == "ping") return mcpResult(id, "{}");
  return mcpResult(id, R"({"content":[]})");
}

class FlowTest : public ::testing::Test, public BridgeFixture, public ::testing::WithParamInterface<Flow> {};

TEST_P(FlowTest, AnswersEveryRequestAsItsOwnLimitsSay) {
  const Flow& flow = GetParam();
  app.setReceiveBuffer(4096);
  app.setReadMode(flow.readMode);
  app.setWorkTime([&flow](const AppRequest& r) { return flow.requests[indexOf(r, flow.requests)].work; });
  app.autoReplyByMethod();
  BridgeOptions options = defaultOptions();
  options.program = MCPB_TESTING_BRIDGE_PATH;
  options.env.emplace_back("MCPB_TESTING_LIMITS", flow.limits);
  BridgeProcess bridge(options);

  std::string input;
  for (std::size_t i = 0; i < flow.requests.size(); ++i) input += hostLine(i, flow.requests[i]) + "\n";
  // The bridge reads all of it whatever the app does.
  ASSERT_TRUE(bridge.write(input));

  const std::string writeTimedOut = "write unix " + app.socketPath() + ": i/o timeout";
  std::size_t firstWriteTimeout = flow.requests.size();  // the position of the first such response
  std::map<std::size_t, std::size_t> positionOf;          // request index -> position of its response
  for (std::size_t position = 0; position < flow.requests.size(); ++position) {
    const auto line = bridge.readLine();
    ASSERT_TRUE(line) << "only " << position << " responses";
    const std::size_t at = line->find(R"("id":)") + 5;
    const std::size_t index = std::stoul(line->substr(at, line->find(',', at) - at));
    ASSERT_LT(index, flow.requests.size()) << *line;
    ASSERT_TRUE(positionOf.emplace(index, position).second) << "answered twice: " << *line;
    const Sent& sent = flow.requests[index];
    const std::string id = std::to_string(index);
    switch (sent.outcome) {
      case Outcome::answered:
        EXPECT_EQ(*line, answerTo(index, sent));
        break;
      case Outcome::writeTimedOut:
        EXPECT_EQ(*line, mcpError(id, -32603, writeTimedOut));
        break;
      case Outcome::refused:
        EXPECT_EQ(*line, mcpError(id, -32603, "Velmarin app is not reading requests"));
        break;
    }
    if (line->find(writeTimedOut) != std::string::npos) firstWriteTimeout = std::min(firstWriteTimeout, position);
  }
  // What needs nothing from the app is answered at once: before the connection fails.
  for (std::size_t i = 0; i < flow.requests.size(); ++i) {
    if (flow.requests[i].method == "initialize" || flow.requests[i].outcome == Outcome::refused) {
      EXPECT_LT(positionOf[i], firstWriteTimeout) << "request " << i;
    }
  }
  // Every failure came with the one connection: no request waited for a second one.
  EXPECT_EQ(app.acceptedCount(), 1);
  bridge.closeStdin();
  EXPECT_TRUE(exitsWith(bridge, 0));
}

const Sent kInitialize{"initialize", 0, Outcome::answered};
// A request of nearly the longest line a host may send: more than a socket holds, so that
// it stays the line going out for as long as the app does not read.
const Sent kLargest{"tools/call", 1000 << 10, Outcome::writeTimedOut};

INSTANTIATE_TEST_SUITE_P(
    Flow, FlowTest,
    ::testing::Values(
        // The app accepts and never reads; the first line is more than the socket holds.
        // Requests queued behind it are not timed (not even the ping, with its 40 ms); the
        // line going out runs out after 400 ms and fails the connection with all of them.
        Flow{"HungApp",
             "other=400 ping=40",
             ReadMode::never,
             joined({{kLargest},
                     repeated(4, {"tools/call", 128 << 10, Outcome::writeTimedOut}),
                     repeated(5, {"tools/call", 0, Outcome::writeTimedOut}),
                     {{"ping", 0, Outcome::writeTimedOut}, kInitialize}})},
        // The app works on one request at a time and reads nothing meanwhile. The ping waits
        // behind the large line for three times its own limit, and is not timed until that
        // line has gone out; then it is answered well within it. (The cases in between are
        // the client's, on fake time; the margins here hold on a busy machine.)
        Flow{"OneRequestAtATime",
             "other=10000 ping=500",
             ReadMode::oneAtATime,
             {{"tools/call", 0, Outcome::answered, Duration(1500)},
              {"tools/call", 900 << 10, Outcome::answered},
              {"ping", 0, Outcome::answered}}},
        // Past 64 KiB waiting for a hung app, requests are refused at once, and initialize
        // behind them is answered; nothing goes unanswered.
        Flow{"QueuedBytesBound",
             "queued=65536 other=400",
             ReadMode::never,
             joined({{kLargest}, repeated(11, {"tools/call", 100 << 10, Outcome::refused}), {kInitialize}})}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace integ
