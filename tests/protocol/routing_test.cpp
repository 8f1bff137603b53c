#include "protocol/routing.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "protocol/resources.hpp"

namespace protocol {
namespace {

std::string shapeName(AnswerShape shape) {
  switch (shape) {
    case AnswerShape::passThrough: return "passThrough";
    case AnswerShape::resourcesList: return "resourcesList";
    case AnswerShape::resourcesRead: return "resourcesRead";
  }
  return "?";
}

// One line that says everything a route holds.
std::string describe(const Route& route) {
  if (const auto* local = std::get_if<LocalAnswer>(&route)) return "local " + json::toString(local->result);
  if (const auto* forward = std::get_if<Forward>(&route)) {
    std::string text = "forward " + std::string(forward->appMethod) + " " + std::string(forward->payload()) + " " +
                       shapeName(forward->shape);
    return forward->uri.empty() ? text : text + " " + forward->uri;
  }
  const McpError& error = std::get<Refusal>(route).error;
  return "refuse " + std::to_string(error.code) + " " + error.message;
}

struct RouteCase {
  std::string line;
  std::string route;  // as describe() writes it; "refuse -32603 *" for any reader's text
};

TEST(RouteRequest, EveryMethodGoesWhereItShould) {
  const RouteCase cases[] = {
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"x"}})",
       R"(local {"capabilities":{"prompts":{"listChanged":false},"resources":{"listChanged":false,"subscribe":false},)"
       R"("tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"velmarin","version":"0.2.0"}})"},
      {R"({"id":1,"method":"initialized"})", "local {}"},
      {R"({"id":1,"method":"prompts/list","params":{"cursor":"c"}})", R"(local {"prompts":[]})"},
      // Params of ping and tools/list never reach the app.
      {R"({"id":1,"method":"ping","params":{"x":1}})", "forward bridge.ping {} passThrough"},
      {R"({"id":1,"method":"tools/list","params":{"cursor":"c"}})", "forward tools/list {} passThrough"},
      {R"({"id":1,"method":"tools/call","params":{ "name" : "n" }})", R"(forward tools/call { "name" : "n" } passThrough)"},
      {R"({"id":1,"method":"tools/call"})", "forward tools/call {} passThrough"},
      {R"({"id":1,"method":"tools/call","params":null})", "forward tools/call null passThrough"},
      {R"({"id":1,"method":"resources/list","params":{"cursor":"c"}})",
       R"(forward bridge.resource.list {"cursor":"c"} resourcesList)"},
      {R"({"id":1,"method":"resources/list"})", "forward bridge.resource.list {} resourcesList"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"velmarin://a<b"}})",
       R"(forward bridge.resource.read {"uri":"velmarin://a\u003cb"} resourcesRead velmarin://a<b)"},
      {R"({"id":1,"method":"resources/read","params":{}})", R"(forward bridge.resource.read {"uri":""} resourcesRead)"},
      {R"({"id":1,"method":"resources/read","params":{"uri":7}})", "refuse -32603 *"},
      {R"({"id":1,"method":"resources/read","params":[1]})", "refuse -32603 *"},
      {R"({"id":1,"method":"Ping"})", "refuse -32601 Method not found: Ping"},
      {R"({"id":1,"method":"notifications/initialized"})", "refuse -32601 Method not found: notifications/initialized"},
      {R"({"id":1})", "refuse -32601 Method not found: "},
  };
  for (const RouteCase& c : cases) {
    auto message = readMcpMessage(c.line);
    ASSERT_TRUE(message) << c.line;
    const std::string route = describe(routeRequest(*message));
    if (c.route == "refuse -32603 *") {
      EXPECT_EQ(route.rfind("refuse -32603 ", 0), 0u) << c.line << " -> " << route;
      EXPECT_GT(route.size(), c.route.size()) << c.line << ": the reader's text is missing";
    } else {
      EXPECT_EQ(route, c.route) << c.line;
    }
  }
}

// The refusal carries the reader's own words for the bad params.
TEST(RouteRequest, BadReadParamsCarryTheReadersText) {
  auto message = readMcpMessage(R"({"id":1,"method":"resources/read","params":{"uri":7}})");
  ASSERT_TRUE(message);
  auto uri = resourceUri(*message->params);
  ASSERT_FALSE(uri);
  EXPECT_EQ(describe(routeRequest(*message)), "refuse -32603 " + uri.error().message());
}

}  // namespace
}  // namespace protocol
