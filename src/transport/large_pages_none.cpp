// Systems without transparent huge pages: no hint to give.
#include "transport/large_pages.hpp"

namespace transport {

void preferLargePages(void*, std::size_t) noexcept {}

}  // namespace transport
