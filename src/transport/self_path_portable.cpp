// Systems without a call that names the program's file: argv[0] it is.
#include "transport/self_path.hpp"

namespace transport {

std::optional<std::string> executablePath(const char* argv0) { return executablePathFromArgv0(argv0); }

}  // namespace transport
