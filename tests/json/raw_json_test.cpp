#include "json/raw_json.hpp"

#include <gtest/gtest.h>

namespace json {
namespace {

TEST(TrimJsonSpace, TrimsOnlySpaceTabCrLf) {
  EXPECT_EQ(trimJsonSpace(" \t\r\n{} \n"), "{}");
  EXPECT_EQ(trimJsonSpace("\v{}\f"), "\v{}\f");
  EXPECT_TRUE(isBlank(" \t\r"));
  EXPECT_TRUE(isBlank(""));
  EXPECT_FALSE(isBlank("\xC2\xA0"));
}

TEST(RawJson, KeepsItsSliceWhenMoved) {
  RawJson raw(std::string("xx{}yy"), 2, 2);  // short enough for the inline buffer
  RawJson moved = std::move(raw);
  EXPECT_EQ(moved.text(), "{}");
}

}  // namespace
}  // namespace json
