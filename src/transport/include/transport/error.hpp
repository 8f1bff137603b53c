// The failures that the transport layer finds itself, as std::error_code values beside
// the system's own (errno) codes.
#pragma once

#include <system_error>
#include <type_traits>

namespace transport {

/// A condition found by the transport layer rather than reported by the system.
enum class Errc {
  /// A line holds more bytes before its line feed than its stream allows.
  lineTooLong = 1,
};

/// The category of Errc codes, named "transport".
const std::error_category& transportCategory() noexcept;

/// The code of `e` in the transport category.
std::error_code make_error_code(Errc e) noexcept;

/// `errno` as an error code of the generic category, whose message is strerror's text. Every
/// failed system call of ours is reported with it: compare its codes with std::errc, never
/// with asio::error's codes, which are of the system category and so never equal to them.
std::error_code lastSystemError() noexcept;

}  // namespace transport

namespace std {
/// Errc values convert to std::error_code, and compare with one.
template <>
struct is_error_code_enum<transport::Errc> : true_type {};
}  // namespace std
