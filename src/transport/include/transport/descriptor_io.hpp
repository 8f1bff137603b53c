// Blocking reads and writes on descriptors that the loop does not own (the standard
// streams), which stay as blocking as the parent made them.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace transport {

/// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or hung up or in error (the
/// next read or write then tells which). Fails for a descriptor that is not open; one that
/// poll cannot watch (a terminal on macOS) is waited for with select.
std::error_code waitUntilReady(int fd, short events);

/// Writes all of `data` to `fd`, retrying after interruptions and partial writes, and
/// waiting for room where someone else made the stream non-blocking.
std::error_code writeAll(int fd, std::string_view data);

/// One read of up to `size` bytes from a stream that may block; 0 at its end.
tl::expected<std::size_t, std::error_code> readSome(int fd, char* data, std::size_t size);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no descriptor
/// the process opens later can take a standard stream's number: a closed standard input
/// then reads as empty and a closed standard output takes everything. Call it first.
std::error_code openClosedStandardStreams();

}  // namespace transport
