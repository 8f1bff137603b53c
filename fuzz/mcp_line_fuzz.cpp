// Fuzzes a host line from reading to the response the bridge writes for it. On every input:
// nothing crashes; and for a request, both an error response (an unknown method's) and a
// result response are one JSON line that echoes the request's id.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/mcp_message.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

void requireOneLineEchoing(const std::string& line, std::string_view id) {
  require(!line.empty() && line.find('\n') == line.size() - 1, "a response is not exactly one line");
  const auto response = protocol::readMcpMessage(std::string_view(line).substr(0, line.size() - 1));
  require(response.has_value() && response->id.has_value(), "a response does not read back with an id");
  std::string compactId;
  json::appendRaw(compactId, id);
  require(*response->id == compactId, "a response carries another id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = protocol::readMcpMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message || !message->isRequest()) return 0;  // a notification is only logged
  const std::string_view id = *message->id;
  const protocol::McpResponse unknownMethod{id, protocol::methodNotFoundError(message->method)};
  requireOneLineEchoing(protocol::responseLine(unknownMethod), id);
  protocol::McpResponse initialized{id, protocol::McpError{}};
  initialized.outcome = protocol::McpResult(protocol::initializeResult());
  requireOneLineEchoing(protocol::responseLine(initialized), id);
  return 0;
}
