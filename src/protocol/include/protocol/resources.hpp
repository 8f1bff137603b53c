// Resources: translation between the MCP shapes of "resources/list" and "resources/read" and
// the app's "bridge.resource.list" and "bridge.resource.read". Pure functions, no I/O.
#pragma once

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

/// The "uri" asked for in the params of "resources/read" (blank params read as `{}`).
tl::expected<std::string, json::ParseError> resourceUri(std::string_view params);

/// The payload of "bridge.resource.read" for `uri`.
std::string resourceReadPayload(std::string_view uri);

/// The "resources/read" result for the app's read result: one text/plain content for `uri`.
tl::expected<json::Value, json::ParseError> resourcesReadResult(std::string_view appResult, std::string uri);

}  // namespace protocol
