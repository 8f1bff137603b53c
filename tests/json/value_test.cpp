#include "json/value.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace json {
namespace {

std::string numberText(const Value& v) { return std::get<Value::Number>(v.data()).text; }

TEST(Value, IntegersAreKeptAsDecimalText) {
  EXPECT_EQ(numberText(Value(0)), "0");
  EXPECT_EQ(numberText(Value(-32601)), "-32601");
  EXPECT_EQ(numberText(Value(std::numeric_limits<std::int64_t>::max())), "9223372036854775807");
  EXPECT_EQ(numberText(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(Value, IndexingMakesNullAnObjectAndCreatesNullMembers) {
  Value v;
  Value& a = v["a"];
  EXPECT_TRUE(a.isNull());
  a = "x";
  EXPECT_EQ(&v["a"], &a);  // the same member, not a new one
  v["b"]["c"] = true;
  const auto& object = std::get<Value::Object>(v.data());
  EXPECT_EQ(object.size(), 2u);
  EXPECT_EQ(v, Value(Value::Object{{"a", "x"}, {"b", Value::Object{{"c", true}}}}));
}

TEST(Value, IndexingANonObjectIsAnError) {
  Value s("text");
  EXPECT_THROW(s["a"], std::logic_error);
  Value list(Value::Array{});
  EXPECT_THROW(list["a"], std::logic_error);
}

}  // namespace
}  // namespace json
