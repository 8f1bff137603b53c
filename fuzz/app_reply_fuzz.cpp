// Fuzzes an app reply line from reading to its delivery, as the connection's reader does it,
// against a table of three waiting requests. On every input: nothing crashes; a reply
// reaches the one request whose id it carries, or none, and that request leaves the table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/pending_table.hpp"
#include "json/raw_json.hpp"
#include "protocol/app_message.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

struct CountingSlot final : bridge::ReplySlot {
  void deliver(bridge::ReplyOutcome) override { ++deliveries; }
  int deliveries = 0;
};

constexpr std::array<std::string_view, 3> kWaitingIds = {
    "8a1f0c9e-3d2b-4c47-9e61-0b5a7d2f4e13", "0b5a7d2f-4e13-4c47-9e61-8a1f0c9e3d2b", "a-1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  bridge::PendingTable pending;
  std::array<CountingSlot, kWaitingIds.size()> slots;
  const int connection = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) pending.add(std::string(kWaitingIds[i]), &connection, &slots[i]);

  bool delivered = false;
  if (auto reply = protocol::readAppReply(json::trimJsonSpace(line))) {
    bridge::ReplyOutcome outcome;
    outcome.appError = std::move(reply->error);
    if (reply->result) {
      // The result keeps the line and its place in it, as it does on its way to the host.
      outcome.result.emplace(line, static_cast<std::size_t>(reply->result->data() - line.data()), reply->result->size());
      require(outcome.result->text() == *reply->result, "the result's place in the line is lost");
    }
    const bool waiting = std::find(kWaitingIds.begin(), kWaitingIds.end(), reply->id) != kWaitingIds.end();
    delivered = pending.resolve(reply->id, std::move(outcome));
    require(delivered == waiting, "a reply reached no request that waits for it, or one that does not");
  }
  int deliveries = 0;
  for (const CountingSlot& slot : slots) deliveries += slot.deliveries;
  require(deliveries == (delivered ? 1 : 0), "a reply was delivered more than once, or not as reported");
  require(pending.size() == slots.size() - static_cast<std::size_t>(deliveries), "a delivered request is still waiting");
  return 0;
}
