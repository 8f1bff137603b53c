#include "check/privacy_control.hpp"

namespace check {

// MCPB_PRIVACY_CONTROL: 1 in a build for macOS (src/check/CMakeLists.txt).
bool systemHasPrivacyControl() { return MCPB_PRIVACY_CONTROL != 0; }

std::optional<std::string> privacyControlAdvice(const std::error_code& cause, bool privacyControl) {
  if (!privacyControl || cause != std::errc::operation_not_permitted) return std::nullopt;
  return "macOS privacy control refused it: a file under ~/Documents, ~/Desktop, ~/Downloads, iCloud Drive or "
         "another app's container is charged to the app that started this program (for the bridge, the host); "
         "keep it elsewhere, or allow that app in System Settings › Privacy & Security › Files and Folders";
}

}  // namespace check
