#include "bridge/socket_path.hpp"

#include <fmt/format.h>

namespace bridge {

std::string socketPathTooLong(std::size_t size) {
  return fmt::format("socket path is {} bytes long; this system allows at most {} bytes", size, kMaxSocketPathBytes);
}

}  // namespace bridge
