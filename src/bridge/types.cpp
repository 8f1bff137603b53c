#include "bridge/types.hpp"

#include <array>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace bridge {

namespace {

// The "error" member of a reply: `null` clears it, an object fills it, anything else fails.
json::FieldReader appErrorField(std::optional<BridgeAppError>& field) {
  return [&field](std::string_view value) -> json::Result<void> {
    if (json::kindOf(value) == json::Kind::Null) {
      field.reset();
      return {};
    }
    if (!field) field.emplace();
    const std::array fields = {
        json::Field{"code", json::textField(field->Code)},
        json::Field{"message", json::textField(field->Message)},
    };
    return json::readRecord(value, fields);
  };
}

void appendResult(std::string& out, const MCPResult& result) {
  if (const auto* raw = std::get_if<RawJSON>(&result)) {
    json::appendRaw(out, raw->text());
  } else {
    json::appendValue(out, std::get<json::Value>(result));
  }
}

}  // namespace

tl::expected<ReadMessage, json::ParseError> readMCPMessage(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return tl::unexpected(doc.error());
  if (doc->kind != json::Kind::Object && doc->kind != json::Kind::Null) {
    return tl::unexpected(json::ParseError{
        "cannot read " + std::string(json::kindName(doc->kind)) + " as a message object", 0});
  }
  ReadMessage read;
  const std::array fields = {
      json::Field{"jsonrpc", json::textField(read.message.JSONRPC)},
      json::Field{"method", json::textField(read.message.Method)},
      json::Field{"params", json::rawField(read.message.Params)},
  };
  if (auto ok = json::readMembers(doc->members, fields); !ok) return tl::unexpected(ok.error());
  // Only the key spelled exactly "id" makes a request, whatever its value.
  const auto table = json::rawTable(doc->members);
  if (auto id = table.find("id"); id != table.end()) {
    read.message.ID = id->second;
    read.isRequest = true;
  }
  return read;
}

tl::expected<BridgeResponse, json::ParseError> readBridgeResponse(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return tl::unexpected(doc.error());
  BridgeResponse response;
  const std::array fields = {
      json::Field{"jsonrpc", json::textField(response.JSONRPC)},
      json::Field{"id", json::textField(response.ID)},
      json::Field{"result", json::rawField(response.Result)},
      json::Field{"error", appErrorField(response.Error)},
  };
  if (auto ok = json::readRecord(doc->value, fields); !ok) return tl::unexpected(ok.error());
  return response;
}

std::string responseLine(const MCPResponse& response) {
  std::string out;
  std::size_t resultSize = 0;
  if (response.Result) {
    if (const auto* raw = std::get_if<RawJSON>(&*response.Result)) resultSize = raw->text().size();
  }
  out.reserve(64 + response.ID.size() + resultSize);
  out += R"({"jsonrpc":"2.0","id":)";
  json::appendRaw(out, response.ID);
  if (response.Result) {
    out += R"(,"result":)";
    appendResult(out, *response.Result);
  }
  if (response.Error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.Error->Code);
    out += R"(,"message":)";
    json::appendString(out, response.Error->Message);
    out += '}';
  }
  out += "}\n";
  return out;
}

std::string requestLine(const BridgeRequest& request) {
  std::string out;
  out.reserve(192 + request.Method.size() + request.Params.Authorization.size() + request.Params.Payload.size());
  out += R"({"jsonrpc":"2.0","id":)";
  json::appendString(out, request.ID);
  out += R"(,"method":)";
  json::appendString(out, request.Method);
  out += R"(,"params":{"traceId":)";
  json::appendString(out, request.Params.TraceID);
  out += R"(,"authorization":)";
  json::appendString(out, request.Params.Authorization);
  out += R"(,"payload":)";
  json::appendRaw(out, request.Params.Payload);
  out += "}}\n";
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

}  // namespace bridge
