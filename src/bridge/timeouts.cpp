#include "bridge/timeouts.hpp"

namespace bridge {

std::chrono::milliseconds timeoutForMethod(std::string_view method) {
  using std::chrono::seconds;
  if (method == "bridge.ping") return seconds(5);
  if (method == "bridge.search") return seconds(15);
  if (method == "bridge.project.list" || method == "bridge.resource.list" ||
      method == "bridge.resource.read") {
    return seconds(10);
  }
  return seconds(30);
}

}  // namespace bridge
