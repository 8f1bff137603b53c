// Making sure the app at the socket is our own user's.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "bridge/error.hpp"
#include "transport/dial.hpp"

namespace bridge {

/// Accepts a connected app that runs as the bridge's own user or as root; fails with
/// "Velmarin app on <socketPath> runs as another user (uid N)" otherwise. The caller closes
/// the socket on failure, before writing anything on it.
tl::expected<void, Error> checkAppPeer(const transport::UnixSocket& socket, const std::string& socketPath);

}  // namespace bridge
