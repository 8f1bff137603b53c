#include "testing_limits.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "bridge/fatal.hpp"

namespace testsupport {

namespace {

// Sets the field that `name` names from `value`; false for an unknown name.
bool setLimit(bridge::Limits& limits, std::string_view name, std::uint64_t value) {
  const std::chrono::milliseconds ms(static_cast<std::chrono::milliseconds::rep>(value));
  const auto bytes = static_cast<std::size_t>(value);
  if (name == "ping") limits.timeouts.ping = ms;
  else if (name == "search") limits.timeouts.search = ms;
  else if (name == "listing") limits.timeouts.listing = ms;
  else if (name == "other") limits.timeouts.other = ms;
  else if (name == "dial") limits.dial = ms;
  else if (name == "grace") limits.signalGrace = ms;
  else if (name == "queued") limits.queuedRequestBytes = bytes;
  else if (name == "inflight") limits.inFlightBytes = bytes;
  else if (name == "output") limits.heldOutputBytes = bytes;
  else if (name == "log") limits.queuedLogBytes = bytes;
  else if (name == "value") limits.loggedValueBytes = bytes;
  else return false;
  return true;
}

}  // namespace

tl::expected<bridge::Limits, bridge::Error> limitsFromText(std::string_view text) {
  bridge::Limits limits;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(' '), text.size());
    const std::string_view pair = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    std::uint64_t number = 0;
    const auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), number);  // integral
    if (value.empty() || ec != std::errc() || rest != value.data() + value.size() || !setLimit(limits, name, number)) {
      return tl::unexpected(bridge::Error{bridge::ErrorKind::other, fmt::format("bad limit '{}'", pair)});
    }
  }
  return limits;
}

bridge::Limits limitsFromEnvironmentOrExit() {
  const char* text = std::getenv("MCPB_TESTING_LIMITS");
  auto limits = limitsFromText(text ? text : "");
  if (!limits) bridge::exitFatal(limits.error().message);
  return *limits;
}

}  // namespace testsupport
