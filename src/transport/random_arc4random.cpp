// macOS and the BSDs: arc4random_buf, which cannot fail.
#include <stdlib.h>

#include "transport/random.hpp"

namespace transport {

std::error_code fillRandom(void* bytes, std::size_t size) noexcept {
  ::arc4random_buf(bytes, size);
  return {};
}

}  // namespace transport
