#pragma once

#include <chrono>
#include <string_view>

namespace bridge {

/// How long a request to the app may take, by app method (compared whole, case-sensitive).
/// The same limit serves as the write deadline of the request line and as the wait for the
/// reply.
std::chrono::milliseconds timeoutForMethod(std::string_view method);

}  // namespace bridge
