// A hint for large buffers: touching fresh memory costs a page fault per page, and a
// buffer of many megabytes is better served by large pages.
#pragma once

#include <cstddef>

namespace transport {

/// Asks the system to back the whole pages inside [data, data + size) with large pages
/// where it can (Linux transparent huge pages); does nothing for a buffer under a few
/// megabytes, or elsewhere.
void preferLargePages(void* data, std::size_t size) noexcept;

}  // namespace transport
