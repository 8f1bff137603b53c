// Resources: translation between the MCP shapes of "resources/list" and "resources/read" and
// the app's "bridge.resource.list" and "bridge.resource.read". Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "json/raw_json.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace protocol {

/// The "resources/list" result for the app's list result, as compact JSON text: each entry's
/// uri, its title as the name, and the text/plain MIME type. Written as the entries are read,
/// so that a long list costs about its own size in memory.
tl::expected<json::RawJson, json::ParseError> resourcesListResult(std::string_view appResult);

/// Why a "resources/list" response line could not be written.
struct ListRefusal {
  /// Why the app's result does not have the list's shape; unset when it has, and the list
  /// would be longer than allowed.
  std::optional<json::ParseError> badShape;
};

/// Appends the response line to "resources/list" request `id` for the app's list result:
/// byte for byte what responseLine gives for resourcesListResult's result, line feed
/// included, but written straight into `out`, so that the reply and this line are the only
/// copies of the list in memory. Refuses a list (the result's text) longer than `maxList`
/// bytes, as soon as it gets there. On failure, `out` holds part of a line.
tl::expected<void, ListRefusal> appendResourcesListLine(std::string& out, std::string_view id,
                                                       std::string_view appResult, std::size_t maxList);

/// The "uri" asked for in the params of "resources/read" (blank params read as `{}`).
tl::expected<std::string, json::ParseError> resourceUri(std::string_view params);

/// The payload of "bridge.resource.read" for `uri`.
std::string resourceReadPayload(std::string_view uri);

/// The "resources/read" result for the app's read result: one text/plain content for `uri`.
tl::expected<json::Value, json::ParseError> resourcesReadResult(std::string_view appResult, std::string uri);

}  // namespace protocol
