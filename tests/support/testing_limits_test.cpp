#include "testing_limits.hpp"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using std::chrono::milliseconds;

TEST(LimitsTest, TextChangesOnlyTheLimitsItNames) {
  auto limits = limitsFromText(
      "ping=20  other=50 queued=4096 output=1024 log=512 value=8 dial=30 listing=7 search=9 inflight=64 grace=40");
  ASSERT_TRUE(limits) << limits.error().message;
  EXPECT_EQ(limits->timeouts.ping, milliseconds(20));
  EXPECT_EQ(limits->timeouts.other, milliseconds(50));
  EXPECT_EQ(limits->timeouts.listing, milliseconds(7));
  EXPECT_EQ(limits->timeouts.search, milliseconds(9));
  EXPECT_EQ(limits->dial, milliseconds(30));
  EXPECT_EQ(limits->queuedRequestBytes, 4096u);
  EXPECT_EQ(limits->inFlightBytes, 64u);
  EXPECT_EQ(limits->heldOutputBytes, 1024u);
  EXPECT_EQ(limits->queuedLogBytes, 512u);
  EXPECT_EQ(limits->loggedValueBytes, 8u);
  EXPECT_EQ(limits->signalGrace, milliseconds(40));

  auto defaults = limitsFromText("");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->timeouts.other, milliseconds(30000));
  EXPECT_EQ(defaults->queuedRequestBytes, 32u * 1024 * 1024);
  EXPECT_EQ(defaults->inFlightBytes, 48u * 1024 * 1024);
  EXPECT_EQ(defaults->signalGrace, milliseconds(2000));
}

TEST(LimitsTest, RefusesWhatItCannotRead) {
  for (const char* text : {"ping", "ping=", "ping=5ms", "ping=-1", "color=3", "=3"}) {
    auto limits = limitsFromText(text);
    ASSERT_FALSE(limits) << text;
    EXPECT_EQ(limits.error().message, std::string("bad limit '") + text + "'");
  }
}

}  // namespace
}  // namespace testsupport
