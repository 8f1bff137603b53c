#include "demo_methods.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

demo::Answer callTool(std::string_view arguments) {
  const std::string payload = std::string(R"({"name":"add","arguments":)") + std::string(arguments) + "}";
  demo::Request request;
  request.id = "1";
  request.method = "tools/call";
  request.payload = payload;
  return demo::answerRequest(request);
}

// Number arguments are read as doubles: what a double holds is accepted, subnormals
// included; what overflows it, or underflows to zero, is refused rather than rounded.
TEST(DemoAdd, ReadsNumbersTheWayADoubleHoldsThem) {
  struct Case {
    std::string_view arguments;
    std::string_view sum;  // empty: refused
  };
  const Case cases[] = {
      {R"({"a":2,"b":40.5})", "42.5"},
      {R"({"a":-1.5E+3,"b":0.25})", "-1499.75"},
      {R"({"a":1e2,"b":-0})", "100"},
      {R"({"a":5e-324,"b":0})", "5e-324"},
      {R"({"a":1.7976931348623157e308,"b":0})", "1.7976931348623157e+308"},
      {R"({"a":123456789012345678901234567890,"b":0})", "1.2345678901234568e+29"},
      {R"({"a":1e309,"b":1})", ""},
      {R"({"a":1,"b":-1e309})", ""},
      {R"({"a":1e-400,"b":1})", ""},
      {R"({"a":"2","b":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const demo::Answer answer = callTool(c.arguments);
    if (c.sum.empty()) {
      ASSERT_FALSE(answer.outcome.has_value());
      EXPECT_EQ(answer.outcome.error().code, "VELMARIN_INVALID_INPUT");
      EXPECT_TRUE(answer.outcome.error().message.ends_with("must be a number")) << answer.outcome.error().message;
    } else {
      ASSERT_TRUE(answer.outcome.has_value()) << answer.outcome.error().message;
      const std::string line = demo::replyLine("1", answer.outcome);
      EXPECT_NE(line.find(R"("text":")" + std::string(c.sum) + '"'), std::string::npos) << line;
    }
  }
}

}  // namespace
