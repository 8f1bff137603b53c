#include "bridge/fatal.hpp"

#include "bridge/log_line.hpp"
#include "transport/fatal.hpp"

namespace bridge {

void exitFatal(std::string_view message) noexcept {
  transport::FatalLine line;
  line.append(kLogPrefix);
  line.append("ERROR: ");
  // Escaped as log lines are, so that a path or a text from outside can neither start a
  // line of its own nor restyle a terminal.
  appendLogEscaped(message, [&line](std::string_view piece) { line.append(piece); });
  line.append("\n");
  line.writeAndExit();
}

}  // namespace bridge
