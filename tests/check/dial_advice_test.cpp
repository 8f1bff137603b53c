#include "check/dial_advice.hpp"

#include <cerrno>

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace check {
namespace {

constexpr const char* kStartApp = "start the Velmarin app, or check VELMARIN_SOCKET_PATH";
constexpr const char* kRestartApp = "the app is running but not accepting connections: restart it";
constexpr const char* kStartOrRestartApp =
    "start the Velmarin app, or check VELMARIN_SOCKET_PATH; if the app is running, its queue of connections "
    "is full (macOS refuses a dial for either): restart it";

// Each system's advice for each way a dial fails: a refusal is "start the app" on Linux,
// where a full queue says EAGAIN, and covers both causes on macOS, where it says ECONNREFUSED.
TEST(DialAdvice, EachSystemAdvisesWhatItsErrorsCanMean) {
  struct Row {
    const char* name;
    std::error_code cause;
    bool darwin;
    const char* advice;
  };
  const Row rows[] = {
      {"refused, Linux", asio::error::connection_refused, false, kStartApp},
      {"refused, macOS", asio::error::connection_refused, true, kStartOrRestartApp},
      {"refused as errc, macOS", std::make_error_code(std::errc::connection_refused), true, kStartOrRestartApp},
      {"queue full, Linux", asio::error::try_again, false, kRestartApp},
      {"no buffer space, Linux", asio::error::no_buffer_space, false, kRestartApp},
      {"queue full, macOS", asio::error::would_block, true, kRestartApp},
      {"no socket, macOS", std::error_code(ENOENT, std::system_category()), true, kStartApp},
      {"no file, macOS", std::make_error_code(std::errc::no_such_file_or_directory), true, kStartApp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dialAdvice(row.cause, row.darwin, row.darwin), row.advice);
  }
  // Privacy control still names itself for EPERM.
  EXPECT_NE(dialAdvice(std::make_error_code(std::errc::operation_not_permitted), true, true), kStartApp);
#if defined(__APPLE__)
  EXPECT_TRUE(refusalMayMeanFullQueue());
#else
  EXPECT_FALSE(refusalMayMeanFullQueue());
#endif
}

}  // namespace
}  // namespace check
