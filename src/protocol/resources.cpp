#include "protocol/resources.hpp"

#include <array>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "protocol/app_message.hpp"

namespace protocol {

namespace {

constexpr std::string_view kTextPlain = "text/plain";

// The list's text around its entries, and the bytes each entry adds to its uri and title: the
// translation is written straight into its text, with the keys in the order json::Value
// writes them, and byte for byte what writing the value tree would give.
constexpr std::string_view kListHead = R"({"resources":[)";
constexpr std::string_view kListTail = "]}";
constexpr std::string_view kEntryHead = R"({"mimeType":"text/plain","name":)";
constexpr std::string_view kEntryUri = R"(,"uri":)";
constexpr std::size_t kEntryOverhead = 48;

// Appends the MCP entry for the app's entry `element`: its title as the name, its uri.
json::Result<void> appendEntry(std::string& out, std::string_view element) {
  std::string uri;
  std::string title;
  const std::array fields = {
      json::Field{"uri", json::textField(uri)},
      json::Field{"title", json::textField(title)},
  };
  if (auto ok = json::readRecord(element, fields); !ok) return ok;
  out += kEntryHead;
  json::appendString(out, title);
  out += kEntryUri;
  json::appendString(out, uri);
  out += '}';
  return {};
}

// "resources": null clears the list; an array fills it, replacing what an earlier
// "resources" wrote; anything else fails the record. Each entry is written as it is read:
// nothing but the output grows with the list.
json::FieldReader entryListField(std::string& out) {
  return [&out](std::string_view value) -> json::Result<void> {
    json::Kind kind = json::kindOf(value);
    if (kind != json::Kind::Array && kind != json::Kind::Null) {
      json::ParseError error = json::ParseError::wrongKind(kind, json::Destination::ListField);
      error.fields.emplace_back("resources");
      return tl::unexpected(std::move(error));
    }
    auto elements = json::arrayElements(value);
    if (!elements) return tl::unexpected(elements.error());
    out.assign(kListHead);
    // Room for the whole list at once, so that it is never copied to grow.
    out.reserve(kListHead.size() + value.size() + kEntryOverhead * elements->size() + kListTail.size());
    for (std::size_t i = 0; i < elements->size(); ++i) {
      if (i > 0) out += ',';
      if (auto ok = appendEntry(out, (*elements)[i]); !ok) return ok;
    }
    return {};
  };
}

}  // namespace

tl::expected<json::RawJson, json::ParseError> resourcesListResult(std::string_view appResult) {
  std::string out(kListHead);
  const std::array fields = {json::Field{"resources", entryListField(out)}};
  if (auto ok = json::readRecord(appResult, fields); !ok) return tl::unexpected(ok.error());
  out += kListTail;
  return json::RawJson(std::move(out));
}

tl::expected<std::string, json::ParseError> resourceUri(std::string_view params) {
  std::string uri;
  const std::array fields = {json::Field{"uri", json::textField(uri)}};
  if (auto ok = json::readRecord(rawOrEmpty(params), fields); !ok) return tl::unexpected(ok.error());
  return uri;
}

std::string resourceReadPayload(std::string_view uri) {
  json::Value payload;
  payload["uri"] = uri;
  return json::toString(payload);
}

tl::expected<json::Value, json::ParseError> resourcesReadResult(std::string_view appResult, std::string uri) {
  std::string content;
  std::string title;  // read so that a title of the wrong kind is rejected, then dropped
  const std::array fields = {
      json::Field{"content", json::textField(content)},
      json::Field{"title", json::textField(title)},
  };
  if (auto ok = json::readRecord(appResult, fields); !ok) return tl::unexpected(ok.error());

  json::Value result;
  result["contents"] = json::Value::Array{json::Value::Object{
      {"mimeType", json::Value(kTextPlain)},
      {"text", json::Value(std::move(content))},
      {"uri", json::Value(std::move(uri))},
  }};
  return result;
}

}  // namespace protocol
