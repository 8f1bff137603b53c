// Log lines as tests compare them: the parts that vary from run to run masked.
#pragma once

#include <string>

namespace testsupport {

/// `line` with each "duration=<digits>.<digit>ms" written as "duration=?ms"; a duration of
/// any other form stays as it is, so that a comparison shows it.
std::string maskDurations(std::string line);

/// "<system> <machine>" as uname(2) names them, e.g. "Linux x86_64".
std::string platformName();

}  // namespace testsupport
