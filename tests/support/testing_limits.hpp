// The limits that the tests' builds of the programs run with, from MCPB_TESTING_LIMITS, so
// that tests of time limits and bounds run in milliseconds and kilobytes.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "bridge/error.hpp"
#include "bridge/limits.hpp"

namespace testsupport {

/// Limits with the defaults changed by `text`: space-separated `name=value` pairs, where
/// the names are ping, search, listing, other, dial and grace (milliseconds) and queued,
/// inflight, output, log and value (bytes). Fails with "bad limit '<pair>'".
tl::expected<bridge::Limits, bridge::Error> limitsFromText(std::string_view text);

/// The limits that MCPB_TESTING_LIMITS sets (see limitsFromText), the defaults when it is
/// unset; ends the process with the fatal line when it cannot be read.
bridge::Limits limitsFromEnvironmentOrExit();

}  // namespace testsupport
