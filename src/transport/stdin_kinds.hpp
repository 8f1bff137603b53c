// The kinds of standard input reader that StdinReader::open chooses from, each in a file
// of its own.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "transport/stdin_reader.hpp"

namespace transport::detail {

/// A pipe or socket read on the loop, woken through `watcher` (see readiness.hpp), which
/// the reader then owns.
std::unique_ptr<StdinReader> makePolledStdin(const asio::any_io_executor& executor, int fd, int watcher);

/// Anything else: a thread reads `fd` in large chunks.
std::unique_ptr<StdinReader> makeThreadedStdin(const asio::any_io_executor& executor, int fd);

}  // namespace transport::detail
