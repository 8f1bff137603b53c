#include "bridge/util.hpp"

#include <set>

#include <gtest/gtest.h>

namespace bridge {
namespace {

TEST(NewUUID, IsACanonicalVersion4UUID) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newUUID();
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
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TrimBytes, TrimsOnlySpaceTabCrLf) {
  EXPECT_EQ(trimBytes(" \t\r\n{} \n"), "{}");
  EXPECT_EQ(trimBytes("\v{}\f"), "\v{}\f");
  EXPECT_TRUE(isBlank(" \t\r"));
  EXPECT_TRUE(isBlank(""));
  EXPECT_FALSE(isBlank("\xC2\xA0"));
}

TEST(RawOrEmpty, EmptyObjectOnlyForBlankParams) {
  EXPECT_EQ(rawOrEmpty(""), "{}");
  EXPECT_EQ(rawOrEmpty("  "), "{}");
  EXPECT_EQ(rawOrEmpty("null"), "null");
  EXPECT_EQ(rawOrEmpty("{ \"a\": 1 }"), "{ \"a\": 1 }");
}

TEST(RawJSONTest, KeepsItsSliceWhenMoved) {
  RawJSON raw(std::string("xx{}yy"), 2, 2);  // short enough for the inline buffer
  RawJSON moved = std::move(raw);
  EXPECT_EQ(moved.text(), "{}");
}

}  // namespace
}  // namespace bridge
