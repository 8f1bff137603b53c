// Looking for a secret in the memory of a running process, as a core image would show it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

/// Where `needle` occurs in the readable memory of process `pid` ("0x… in <line of
/// /proc/PID/maps>"): "" when nowhere, nothing when that memory cannot be read (no
/// /proc/PID/mem, as off Linux, or no permission to trace the process). Regions of a
/// gigabyte and more are skipped: only a sanitizer's shadow reservations are that large.
std::optional<std::string> findInProcessMemory(pid_t pid, std::string_view needle);

/// As findInProcessMemory, looked for again until `needle` is gone or `within` has passed:
/// a process that wipes a secret at the end of its turn may have sent what the caller waited
/// for just before that wipe. What it still finds then stays.
std::optional<std::string> findStayingInProcessMemory(pid_t pid, std::string_view needle,
                                                      std::chrono::milliseconds within);

}  // namespace testsupport
