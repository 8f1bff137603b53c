// floor_app: the start-up floor of the benchmark. It answers the first line of standard
// input with a fixed initialize-like result and nothing else: no configuration, no socket,
// so the time from spawning it to its answer is what starting any process costs.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

int main() {
  char buffer[4096];
  std::size_t used = 0;
  while (used < sizeof(buffer) && !std::memchr(buffer, '\n', used)) {
    const ssize_t n = ::read(STDIN_FILENO, buffer + used, sizeof(buffer) - used);
    if (n <= 0) return 1;
    used += static_cast<std::size_t>(n);
  }
  // The id is echoed as written: the text between `"id":` and the next `,` or `}`.
  const std::string_view line(buffer, used);
  const auto key = line.find("\"id\":");
  const auto begin = key == std::string_view::npos ? line.size() : key + 5;
  const auto end = std::min(line.find_first_of(",}", begin), line.size());
  const std::string_view id = begin < end ? line.substr(begin, end - begin) : "null";
  const std::string answer = std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
                             R"(,"result":{"protocolVersion":"2024-11-05","capabilities":{},)"
                             R"("serverInfo":{"name":"floor","version":"0"}}})" "\n";
  if (::write(STDOUT_FILENO, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 1;
  // Like the bridge, it stays until its input ends.
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  return 0;
}
