#include "bridge/program.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "bridge/config.hpp"
#include "bridge/fatal.hpp"
#include "bridge/start_options.hpp"
#include "transport/core_dumps.hpp"
#include "transport/descriptor_io.hpp"
#include "transport/fatal.hpp"
#include "transport/wipe.hpp"

namespace bridge {

RunSetup setupFromEnvironment() {
  auto config = loadConfig();
  if (!config) exitFatal(config.error().message);
  transport::wipeStackBelow(transport::kStackToWipe);  // what the start-up check of the token left there

  RunSetup setup;
  setup.streams = Streams{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  setup.client.socketPath = config->socketPath;
  setup.client.tokenPath = config->tokenPath;
  setup.start = startOptionsFromEnv([](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  });
  return setup;
}

int runAsProgram(void (*run)()) {
  // First of all: a standard stream that was closed must not lend its number to the event
  // loop's own descriptors (standard input would then be an eventfd). It reads as empty, or
  // takes everything, instead.
  if (transport::openClosedStandardStreams()) return 1;
  transport::setFatalHandler(exitFatal);
  transport::disableCoreDumps();
  try {
    run();
  } catch (const std::bad_alloc&) {
    exitFatal(kOutOfMemoryText);
  } catch (const std::exception& e) {
    exitFatal(e.what());
  }
  return 1;  // `run` ends the process; a run that returned would be a failure too
}

}  // namespace bridge
