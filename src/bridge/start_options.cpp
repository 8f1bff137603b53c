#include "bridge/start_options.hpp"

namespace bridge {

namespace {

// True when `variable` holds `known`; an unknown, non-empty value is noted as ignored.
bool isSetTo(const EnvLookup& lookup, std::string_view variable, std::string_view known,
             std::vector<IgnoredSetting>& ignored) {
  std::string value = lookup(variable);
  if (value == known) return true;
  if (!value.empty()) ignored.push_back(IgnoredSetting{variable, std::move(value), known});
  return false;
}

}  // namespace

StartOptions startOptionsFromEnv(const EnvLookup& lookup) {
  StartOptions options;
  if (isSetTo(lookup, kLogVariable, kLogDebug, options.ignored)) options.diagnostics = Diagnostics::on;
  if (isSetTo(lookup, kConnectVariable, kConnectOnDemand, options.ignored)) options.connect = ConnectMode::onDemand;
  return options;
}

}  // namespace bridge
