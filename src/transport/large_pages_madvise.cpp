// Linux: transparent huge pages, asked for with madvise.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "transport/large_pages.hpp"

namespace transport {

void preferLargePages(void* data, std::size_t size) noexcept {
  // Below this, the saved faults are few and a large page may cost more than it saves.
  constexpr std::size_t kWorthIt = 4 * 1024 * 1024;
  if (size < kWorthIt) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only a hint
}

}  // namespace transport
