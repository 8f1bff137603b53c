#include "protocol/resources.hpp"

#include <array>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "protocol/app_message.hpp"

namespace protocol {

namespace {

constexpr std::string_view kTextPlain = "text/plain";

struct AppResourceEntry {
  std::string uri;
  std::string title;
};

// "resources": null clears the list; an array fills it; anything else fails the record.
json::FieldReader entryListField(std::vector<AppResourceEntry>& entries) {
  return [&entries](std::string_view value) -> json::Result<void> {
    json::Kind kind = json::kindOf(value);
    if (kind != json::Kind::Array && kind != json::Kind::Null) {
      json::ParseError error = json::ParseError::wrongKind(kind, json::Destination::ListField);
      error.fields.emplace_back("resources");
      return tl::unexpected(std::move(error));
    }
    auto elements = json::arrayElements(value);
    if (!elements) return tl::unexpected(elements.error());
    entries.clear();
    entries.reserve(elements->size());
    for (std::string_view element : *elements) {
      AppResourceEntry& entry = entries.emplace_back();
      const std::array fields = {
          json::Field{"uri", json::textField(entry.uri)},
          json::Field{"title", json::textField(entry.title)},
      };
      if (auto ok = json::readRecord(element, fields); !ok) return ok;
    }
    return {};
  };
}

}  // namespace

tl::expected<json::Value, json::ParseError> resourcesListResult(std::string_view appResult) {
  std::vector<AppResourceEntry> entries;
  const std::array fields = {json::Field{"resources", entryListField(entries)}};
  if (auto ok = json::readRecord(appResult, fields); !ok) return tl::unexpected(ok.error());

  json::Value::Array resources;
  resources.reserve(entries.size());
  for (AppResourceEntry& entry : entries) {
    resources.emplace_back(json::Value::Object{
        {"mimeType", json::Value(kTextPlain)},
        {"name", json::Value(std::move(entry.title))},
        {"uri", json::Value(std::move(entry.uri))},
    });
  }
  json::Value result;
  result["resources"] = std::move(resources);
  return result;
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
