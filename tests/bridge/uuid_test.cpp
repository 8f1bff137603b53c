#include "bridge/uuid.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace bridge {
namespace {

// More than one block of random bytes, so refills are crossed.
TEST(UuidSourceTest, GivesDistinctCanonicalVersion4UUIDs) {
  UuidSource source;
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id(source.next().text());
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        ASSERT_EQ(id[p], '-') << id;
      } else {
        ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidSourceTest, TwoSourcesShareNothing) {
  UuidSource a, b;
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    seen.emplace(a.next().text());
    seen.emplace(b.next().text());
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace bridge
