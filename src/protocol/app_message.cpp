#include "protocol/app_message.hpp"

#include <array>
#include <utility>

#include "json/raw_json.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace protocol {

namespace {

// The "error" member of a reply: `null` clears it, an object fills it, anything else fails.
json::FieldReader appErrorField(std::optional<AppErrorObject>& field) {
  return [&field](std::string_view value) -> json::Result<void> {
    if (json::kindOf(value) == json::Kind::Null) {
      field.reset();
      return {};
    }
    if (!field) field.emplace();
    const std::array fields = {
        json::Field{"code", json::textField(field->code)},
        json::Field{"message", json::textField(field->message)},
    };
    auto read = json::readRecord(value, fields);
    if (read) field->knownCode = appErrorCodeFromText(field->code);
    return read;
  };
}

}  // namespace

tl::expected<AppReply, json::ParseError> readAppReply(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return tl::unexpected(doc.error());
  AppReply reply;
  std::string jsonrpc;  // read so that a value of the wrong kind is rejected, then ignored
  const std::array fields = {
      json::Field{"jsonrpc", json::textField(jsonrpc)},
      json::Field{"id", json::textField(reply.id)},
      json::Field{"result", json::rawField(reply.result)},
      json::Field{"error", appErrorField(reply.error)},
  };
  if (auto ok = json::readRecord(*doc, fields); !ok) return tl::unexpected(ok.error());
  return reply;
}

std::string requestLine(const AppRequest& request) {
  // The line carries the token, so its buffer must never grow: a grown-out-of buffer is freed
  // with the token still in it. The payload is compacted first, on its own, and the room for
  // the short fields is their longest escaped form (six bytes for every byte).
  std::string payload;
  json::appendRaw(payload, request.payload);
  std::string out;
  out.reserve(64 + 6 * (request.id.size() + request.method.size() + request.traceId.size() +
                        request.authorization.size()) +
              payload.size());
  out += R"({"jsonrpc":"2.0","id":)";
  json::appendString(out, request.id);
  out += R"(,"method":)";
  json::appendString(out, request.method);
  out += R"(,"params":{"traceId":)";
  json::appendString(out, request.traceId);
  out += R"(,"authorization":)";
  json::appendString(out, request.authorization);
  out += R"(,"payload":)";
  out += payload;
  out += "}}\n";
  return out;
}

AppErrorCode appErrorCodeFromText(std::string_view text) {
  constexpr std::pair<std::string_view, AppErrorCode> kCodes[] = {
      {"VELMARIN_UNAUTHORIZED", AppErrorCode::unauthorized},
      {"VELMARIN_NOT_FOUND", AppErrorCode::notFound},
      {"VELMARIN_INVALID_INPUT", AppErrorCode::invalidInput},
      {"VELMARIN_TIMEOUT", AppErrorCode::timeout},
      {"VELMARIN_INTERNAL", AppErrorCode::internal},
      {"VELMARIN_APP_NOT_RUNNING", AppErrorCode::appNotRunning},
  };
  for (const auto& [name, code] : kCodes) {
    if (text == name) return code;
  }
  return AppErrorCode::unknown;
}

int mapErrorCode(AppErrorCode appCode) {
  switch (appCode) {
    case AppErrorCode::unauthorized:
      return -32600;
    case AppErrorCode::notFound:
    case AppErrorCode::invalidInput:
      return -32602;
    case AppErrorCode::timeout:
    case AppErrorCode::internal:
    case AppErrorCode::appNotRunning:
    case AppErrorCode::unknown:
      break;
  }
  return -32603;
}

std::string_view rawOrEmpty(std::string_view params) { return json::isBlank(params) ? kEmptyObject : params; }

}  // namespace protocol
