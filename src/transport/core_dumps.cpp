#include "transport/core_dumps.hpp"

#include <sys/resource.h>

namespace transport {

void disableCoreDumps() noexcept {
  const rlimit none{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace transport
