#include "check/privacy_control.hpp"

#include <gtest/gtest.h>

namespace check {
namespace {

// EPERM on macOS is privacy control's doing, and the advice says where and what to allow;
// elsewhere, and for any other error, the usual advice stands.
TEST(PrivacyControl, NamedForEpermOnASystemThatHasIt) {
  const auto eperm = std::make_error_code(std::errc::operation_not_permitted);
  EXPECT_EQ(privacyControlAdvice(eperm, true),
            "macOS privacy control refused it: a file under ~/Documents, ~/Desktop, ~/Downloads, iCloud Drive or "
            "another app's container is charged to the app that started this program (for the bridge, the host); "
            "keep it elsewhere, or allow that app in System Settings › Privacy & Security › Files and Folders");
  EXPECT_EQ(privacyControlAdvice(eperm, false), std::nullopt);
  EXPECT_EQ(privacyControlAdvice(std::make_error_code(std::errc::permission_denied), true), std::nullopt);
  EXPECT_EQ(privacyControlAdvice({}, true), std::nullopt);
#if defined(__APPLE__)
  EXPECT_TRUE(systemHasPrivacyControl());
#else
  EXPECT_FALSE(systemHasPrivacyControl());
#endif
}

}  // namespace
}  // namespace check
