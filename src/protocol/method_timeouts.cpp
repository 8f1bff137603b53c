#include "protocol/method_timeouts.hpp"

namespace protocol {

std::chrono::milliseconds MethodTimeouts::forMethod(std::string_view method) const {
  if (method == "bridge.ping") return ping;
  if (method == "bridge.search") return search;
  if (method == "bridge.project.list" || method == "bridge.resource.list" || method == "bridge.resource.read") {
    return listing;
  }
  return other;
}

}  // namespace protocol
