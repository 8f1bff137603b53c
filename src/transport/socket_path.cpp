#include "transport/socket_path.hpp"

namespace transport {

std::string socketPathTooLong(std::size_t size) {
  return "socket path is " + std::to_string(size) + " bytes long; this system allows at most " +
         std::to_string(kMaxSocketPathBytes) + " bytes";
}

}  // namespace transport
