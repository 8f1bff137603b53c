// memset_s is only declared when this is defined before the first include of <string.h>.
#define __STDC_WANT_LIB_EXT1__ 1  // NOLINT(bugprone-reserved-identifier)
#include <string.h>

#include "transport/wipe.hpp"

namespace transport {

void wipe(void* data, std::size_t size) noexcept {
  if (size == 0) return;
#if defined(__APPLE__)
  memset_s(data, size, 0, size);
#elif (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))) || \
    defined(__FreeBSD__) || defined(__OpenBSD__)
  explicit_bzero(data, size);
#else
  // Stores through a volatile pointer are observable behaviour, so they are all kept.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
#endif
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates; it makes the spare bytes part of the text.
  text.resize(text.capacity());
  wipe(text.data(), text.size());
  text.clear();
}

namespace {

constexpr std::size_t kStackChunk = 4096;

// Each call takes a fresh chunk of stack below its caller's. The chunk is wiped after the
// deeper call returns, so the call is no tail call and the frames really stack up.
[[gnu::noinline]] void wipeStackChunks(std::size_t chunks) noexcept {
  unsigned char chunk[kStackChunk];
  if (chunks > 1) wipeStackChunks(chunks - 1);
  wipe(chunk, sizeof chunk);
}

}  // namespace

void wipeStackBelow(std::size_t bytes) noexcept { wipeStackChunks((bytes + kStackChunk - 1) / kStackChunk); }

}  // namespace transport
