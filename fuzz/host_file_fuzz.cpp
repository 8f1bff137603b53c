// Fuzzes the reading of a host's configuration file by each host's rules, and the
// expansion of its values. On every input: nothing crashes; a file that is read gives
// entries whose names are unique in their place and whose values are JSON, and a first
// comment or trailing comma inside the text; the hosts that expand nothing pass a value on
// as written.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "check/host_file.hpp"
#include "check/host_rules.hpp"
#include "json/reader.hpp"
#include "require.hpp"

namespace {

using fuzz::require;

std::string fakeEnv(std::string_view name) { return name == "HOME" ? "/home/you" : std::string(name); }

void readAs(std::string_view text, std::optional<check::HostId> host) {
  auto file = check::readHostText(text, "fuzz.json", host);
  if (!file) return;
  require(!host || file->host == *host, "the host given is not the host used");
  require(!file->lenient || file->lenient->offset < text.size(), "the comment is outside the text");
  std::set<std::pair<std::string, std::string>> seen;
  for (const check::HostEntry& entry : file->entries) {
    require(seen.emplace(entry.place, entry.name).second, "a name is twice in one place");
    require(entry.times >= 1, "an entry named no times");
    require(json::parse(entry.json).has_value(), "an entry's value is not JSON");
    if (auto command = check::commandOf(entry)) {
      for (const check::HostRules& rules : check::allHostRules()) (void)check::expandFor(rules, *command, fakeEnv);
    }
  }
  (void)check::selectEntry(std::move(file->entries), "fuzz.json", std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  readAs(text, std::nullopt);
  for (const check::HostRules& rules : check::allHostRules()) readAs(text, rules.id);
  for (const check::HostRules& rules : check::allHostRules()) {
    const check::Expansion expansion = check::expandFor(rules, text, fakeEnv);
    if (rules.variables == check::Variables::none) {
      require(expansion.value == text && expansion.references.empty(), "a host that expands nothing changed a value");
    }
  }
  return 0;
}
