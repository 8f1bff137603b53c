// What forwarded requests in flight may hold, against floods from the host: whatever the
// app does with what it reads, the bridge's memory stays within its bounds and every request
// is answered, those past the bound at once. Run against the test build of the bridge with
// bounds of a mebibyte.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "harness.hpp"

#ifndef MCPB_TESTING_BRIDGE_PATH
#error "MCPB_TESTING_BRIDGE_PATH must name the mcp-bridge-testing binary"
#endif

namespace integ {
namespace {

using integ::PrintTo;
using testsupport::ReadMode;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// Request bytes that may wait for the app, and what the requests in flight may hold: far
// below what each flood would make the bridge hold without them.
constexpr std::size_t kQueued = 4 * kMiB;
constexpr std::size_t kInFlight = 1 * kMiB;
// The bridge's memory beyond its start: the bound, the lines in hand, the output held for
// the host (64 KiB here) and the buffers that read them.
constexpr std::size_t kPeakOverStartKiB = 12 * 1024;

struct Flood {
  std::string name;
  ReadMode readMode;  // the app never answers; eager: it reads everything
  std::size_t count;
  std::size_t idBytes;  // the host's id is a string of this many bytes (and the index)
};

class FloodTest : public ::testing::Test, public BridgeFixture, public ::testing::WithParamInterface<Flood> {};

TEST_P(FloodTest, MemoryStaysBoundedAndEveryRequestIsAnswered) {
  const Flood& flood = GetParam();
  app.setReadMode(flood.readMode);
  app.setReceiveBuffer(4096);
  BridgeOptions options = defaultOptions();
  options.program = MCPB_TESTING_BRIDGE_PATH;
  options.env.emplace_back("MCPB_TESTING_LIMITS", "other=1000 output=65536 queued=" + std::to_string(kQueued) +
                                                      " inflight=" + std::to_string(kInFlight));
  BridgeProcess bridge(options);
  ASSERT_TRUE(app.waitConnections(1));
  const auto startRss = statusKiB(bridge.pid(), "VmRSS");

  const std::string idTail(flood.idBytes, 'k');
  for (std::size_t i = 0; i < flood.count; ++i) {
    const std::string line = mcpRequest('"' + std::to_string(i) + '-' + idTail + '"', "tools/call", R"({"name":"t"})");
    ASSERT_TRUE(bridge.writeLine(line)) << "the bridge stopped reading at request " << i;
  }

  std::set<std::size_t> answered;
  std::map<std::string, std::size_t> messages;
  for (std::size_t n = 0; n < flood.count; ++n) {
    const auto line = bridge.readLine();
    ASSERT_TRUE(line) << "only " << n << " of " << flood.count << " answers";
    const std::size_t index = std::stoul(line->substr(line->find(R"("id":")") + 6));
    EXPECT_TRUE(answered.insert(index).second) << "answered twice: " << index;
    const std::size_t at = line->find(R"("message":")");
    ASSERT_NE(at, std::string::npos) << line->substr(0, 200);
    ++messages[line->substr(at + 11, line->size() - at - 11 - 3)];
  }
  EXPECT_EQ(answered.size(), flood.count);
  // The bound was reached: requests past it were refused at once, with its own words.
  EXPECT_GT(messages["Too many requests waiting for the Velmarin app"], 0u) << ::testing::PrintToString(messages);

  const auto peak = statusKiB(bridge.pid(), "VmHWM");
  if (kMemoryTells && startRss && peak) {
    EXPECT_LT(*peak, *startRss + kPeakOverStartKiB) << "peak " << *peak << " KiB, " << *startRss << " KiB at the start";
  }
  bridge.closeStdin();
  EXPECT_TRUE(exitsWith(bridge, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Flood, FloodTest,
    ::testing::Values(
        // Ids that every answer echoes, to an app that never reads: what it holds is not the
        // bytes waiting for the app, which stay below their own bound.
        Flood{"IdsOf4KiBToAnAppThatNeverReads", ReadMode::never, 20'000, 4 * kKiB},
        // Calls that wait for a reply that never comes hold their share until their time
        // limit ends them.
        Flood{"TinyRequestsToAnAppThatReadsAndNeverAnswers", ReadMode::eager, 100'000, 0},
        Flood{"IdsOf1MiBToAnAppThatReadsAndNeverAnswers", ReadMode::eager, 120, kMiB - 200}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace integ
