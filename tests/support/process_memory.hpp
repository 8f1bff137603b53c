// Looking for a secret in the memory of a running process, as a core image would show it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

/// Where `needle` occurs in the readable memory of process `pid` ("0x… in <line of
/// /proc/PID/maps>"): "" when nowhere, nothing when that memory cannot be read (no
/// /proc/PID/mem, as off Linux, or no permission to trace the process). Regions of a
/// gigabyte and more are skipped: only a sanitizer's shadow reservations are that large.
std::optional<std::string> findInProcessMemory(pid_t pid, std::string_view needle);

}  // namespace testsupport
