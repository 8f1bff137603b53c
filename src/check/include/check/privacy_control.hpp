// macOS's privacy control: files under ~/Documents, ~/Desktop, ~/Downloads, iCloud Drive and
// other apps' containers are opened on behalf of the app that started the program, which
// must have been allowed them; otherwise the system answers EPERM (or shows that app a
// prompt). A host that starts the bridge is refused where the check, run from Terminal, is
// not, and the other way round.
#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace check {

/// True where the system has privacy control (macOS).
bool systemHasPrivacyControl();

/// What to do when the system refused a file with `cause`, where that is privacy control's
/// doing: EPERM on a system with privacy control. Nothing otherwise.
std::optional<std::string> privacyControlAdvice(const std::error_code& cause, bool privacyControl);

}  // namespace check
