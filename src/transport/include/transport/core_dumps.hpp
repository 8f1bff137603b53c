// Keeping the process's memory out of core files.
#pragma once

namespace transport {

/// Sets the core file size limit to 0: a core file would hold the token and whatever the
/// host and the app exchanged.
void disableCoreDumps() noexcept;

}  // namespace transport
