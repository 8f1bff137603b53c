// Random identifiers for requests to the app.
#pragma once

#include <string>

namespace bridge {

/// A random (version 4) UUID in canonical lower-case form, drawn from the system's secure
/// random source. Ends the process with a diagnostic if that source fails.
std::string newUuid();

}  // namespace bridge
