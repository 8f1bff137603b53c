#include "protocol/resources.hpp"

#include <algorithm>
#include <array>
#include <limits>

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

// The most one byte of an entry can become: an escape of six (\ufffd for a byte that is not
// UTF-8, \u003c for `<`).
constexpr std::size_t kMostBytesPerByte = 6;
// Room claimed beyond the list for what follows it in a response line ("}\n").
constexpr std::size_t kRoomAfterList = 16;

// The most the list could take in `out` for an array of `arrayBytes`: each entry at least
// two bytes with its comma, at most its overhead and six times its bytes.
std::size_t mostListBytes(std::size_t arrayBytes) {
  return kListHead.size() + kEntryOverhead * (arrayBytes / 2 + 1) + kMostBytesPerByte * arrayBytes + kListTail.size();
}

// "resources": null clears the list; an array fills it, replacing what an earlier
// "resources" wrote from `listStart` on; anything else fails the record. Each entry is
// written as it is read: nothing but the output grows with the list, and it grows in room
// claimed at once (pages never written cost no memory), so it is never copied to grow. An
// entry is made aside first, so that the list never passes its limit, nor its room.
json::FieldReader entryListField(std::string& out, std::size_t listStart, std::size_t maxList, bool& tooLong) {
  return [&out, listStart, maxList, &tooLong](std::string_view value) -> json::Result<void> {
    json::Kind kind = json::kindOf(value);
    if (kind != json::Kind::Array && kind != json::Kind::Null) {
      json::ParseError error = json::ParseError::wrongKind(kind, json::Destination::ListField);
      error.fields.emplace_back("resources");
      return tl::unexpected(std::move(error));
    }
    out.resize(listStart);
    out += kListHead;
    out.reserve(listStart + std::min(mostListBytes(value.size()), maxList) + kRoomAfterList);
    std::string entry;
    return json::forEachElement(value, [&](std::string_view element) -> json::Result<void> {
      entry.clear();
      if (out.size() > listStart + kListHead.size()) entry += ',';
      if (auto ok = appendEntry(entry, element); !ok) return ok;
      if (out.size() + entry.size() - listStart + kListTail.size() > maxList) {
        tooLong = true;  // ends the walk; the caller tells it from a bad shape by this flag
        return tl::unexpected(json::ParseError{});
      }
      out += entry;
      return {};
    });
  };
}

// Appends the list for `appResult` to `out`.
tl::expected<void, ListRefusal> appendList(std::string& out, std::string_view appResult, std::size_t maxList) {
  const std::size_t listStart = out.size();
  out += kListHead;
  bool tooLong = false;
  const std::array fields = {json::Field{"resources", entryListField(out, listStart, maxList, tooLong)}};
  if (auto ok = json::readRecord(appResult, fields); !ok) {
    if (tooLong) return tl::unexpected(ListRefusal{});
    return tl::unexpected(ListRefusal{std::move(ok.error())});
  }
  out += kListTail;
  return {};
}

}  // namespace

tl::expected<json::RawJson, json::ParseError> resourcesListResult(std::string_view appResult) {
  std::string out;
  if (auto ok = appendList(out, appResult, std::numeric_limits<std::size_t>::max() / 2); !ok) {
    return tl::unexpected(std::move(*ok.error().badShape));  // nothing is too long here
  }
  return json::RawJson(std::move(out));
}

tl::expected<void, ListRefusal> appendResourcesListLine(std::string& out, std::string_view id,
                                                       std::string_view appResult, std::size_t maxList) {
  out += R"({"jsonrpc":"2.0","id":)";
  json::appendRaw(out, id);
  out += R"(,"result":)";
  if (auto ok = appendList(out, appResult, maxList); !ok) return ok;
  out += "}\n";
  return {};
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
