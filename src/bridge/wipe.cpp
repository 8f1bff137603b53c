// A plain memset before a free is a dead store that optimisers remove, so each platform's
// guaranteed form is used, and a write through a volatile pointer where there is none.
#define __STDC_WANT_LIB_EXT1__ 1  // memset_s on macOS
#include <string.h>

#include "wipe.hpp"

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
#define MCPB_HAVE_EXPLICIT_BZERO 1
#elif defined(__OpenBSD__) || defined(__FreeBSD__) || defined(__DragonFly__)
#define MCPB_HAVE_EXPLICIT_BZERO 1
#elif defined(__APPLE__)
#define MCPB_HAVE_MEMSET_S 1
#endif

namespace bridge {

void wipe(void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return;
#if defined(MCPB_HAVE_EXPLICIT_BZERO)
  ::explicit_bzero(data, size);
#elif defined(MCPB_HAVE_MEMSET_S)
  (void)::memset_s(data, size, 0, size);
#else
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}

void wipe(std::string& s) noexcept {
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace bridge
