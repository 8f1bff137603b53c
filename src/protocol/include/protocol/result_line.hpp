// The response line of a result passed through from the app, built in place.
#pragma once

#include <string>
#include <string_view>

namespace protocol {

/// Appends the response line for a request whose result is the raw JSON text `result`:
/// exactly the text protocol::responseLine gives for it, line feed included, but written
/// into a buffer the caller may reuse, so that a large result costs no fresh memory.
void appendResultLine(std::string& out, std::string_view id, std::string_view result);

/// True when json::appendRaw would append `result` exactly as it is (it is compact and
/// holds nothing to escape), so that its response can carry it uncopied.
bool passesUnchanged(std::string_view result);

}  // namespace protocol
