#include "protocol/mcp_message.hpp"

#include <array>

#include <fmt/format.h>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace protocol {

namespace {

void appendResult(std::string& out, const McpResult& result) {
  if (const auto* raw = std::get_if<json::RawJson>(&result)) {
    json::appendRaw(out, raw->text());
  } else {
    json::appendValue(out, std::get<json::Value>(result));
  }
}

std::size_t rawResultSize(const McpResponse& response) {
  const auto* result = std::get_if<McpResult>(&response.outcome);
  const auto* raw = result ? std::get_if<json::RawJson>(result) : nullptr;
  return raw ? raw->text().size() : 0;
}

}  // namespace

tl::expected<McpMessage, json::ParseError> readMcpMessage(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->kind != json::Kind::Object && doc->kind != json::Kind::Null) {
    return tl::unexpected(json::ParseError::wrongKind(doc->kind, json::Destination::MessageObject));
  }
  McpMessage message;
  std::string jsonrpc;  // read so that a value of the wrong kind is rejected, then ignored
  const std::array fields = {
      json::Field{"jsonrpc", json::textField(jsonrpc)},
      json::Field{"method", json::textField(message.method)},
      json::Field{"params", json::rawField(message.params)},
  };
  if (auto ok = json::readMembers(doc->text, doc->members, fields); !ok) return tl::unexpected(ok.error());
  // Only the key spelled exactly "id" makes a request, whatever its value; a later one wins.
  for (const json::Member& member : doc->members) {
    if (member.key == "id") message.id = member.value;
  }
  return message;
}

std::string responseLine(const McpResponse& response) {
  std::string out;
  out.reserve(64 + response.id.size() + rawResultSize(response));
  out += R"({"jsonrpc":"2.0","id":)";
  json::appendRaw(out, response.id);
  if (const auto* result = std::get_if<McpResult>(&response.outcome)) {
    out += R"(,"result":)";
    appendResult(out, *result);
  } else {
    const McpError& error = std::get<McpError>(response.outcome);
    out += R"(,"error":{"code":)";
    out += std::to_string(error.code);
    out += R"(,"message":)";
    json::appendString(out, error.message);
    out += '}';
  }
  out += "}\n";
  return out;
}

json::Value initializeResult() {
  json::Value result;
  result["protocolVersion"] = "2024-11-05";
  result["serverInfo"]["name"] = "velmarin";
  result["serverInfo"]["version"] = "0.2.0";
  result["capabilities"]["tools"]["listChanged"] = false;
  result["capabilities"]["resources"]["subscribe"] = false;
  result["capabilities"]["resources"]["listChanged"] = false;
  result["capabilities"]["prompts"]["listChanged"] = false;
  return result;
}

McpError methodNotFoundError(std::string_view method) {
  return McpError{-32601, fmt::format("Method not found: {}", method)};
}

}  // namespace protocol
