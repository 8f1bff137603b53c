// What happens when memory runs out, and what freed memory still holds. This test program
// replaces operator new and delete: every block carries its size, so that each release can
// be searched for a secret, and allocations from a given size on can be made to fail.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "temp_dir.hpp"

#include "bridge/app_client.hpp"
#include "bridge/server.hpp"
#include "transport/descriptor_io.hpp"
#include "json/reader.hpp"

namespace {

constexpr std::size_t kHeader = 16;  // keeps the alignment malloc gives

std::atomic<std::size_t> failFrom{std::numeric_limits<std::size_t>::max()};
std::atomic<bool> watching{false};
char secret[128];
std::size_t secretSize = 0;
std::atomic<int> releasesHoldingTheSecret{0};

void* allocate(std::size_t size) {
  if (size >= failFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  void* base = std::malloc(size + kHeader);
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return static_cast<char*>(base) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  if (watching.load() && secretSize > 0 && ::memmem(p, size, secret, secretSize) != nullptr) ++releasesHoldingTheSecret;
  std::free(base);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace bridge {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Allocations of `bytes` or more fail while it lives.
struct FailLargeAllocations {
  explicit FailLargeAllocations(std::size_t bytes) { failFrom = bytes; }
  ~FailLargeAllocations() { failFrom = std::numeric_limits<std::size_t>::max(); }
};

// The app's end of a connection. It keeps what it reads in malloc'd memory, which the
// secret watch does not see, and wipes it once a line is answered: what this test looks
// for is the bridge's own memory.
class FakeApp {
 public:
  explicit FakeApp(Socket s) : socket(std::move(s)), buffer_(static_cast<char*>(std::malloc(kSize))) {}
  ~FakeApp() { std::free(buffer_); }

  // Reads one request line and returns its id.
  asio::awaitable<std::string> readRequest() {
    for (;;) {
      if (void* lf = std::memchr(buffer_, '\n', used_)) {
        const auto length = static_cast<std::size_t>(static_cast<char*>(lf) - buffer_);
        std::string id = idOf(std::string_view(buffer_, length));
        std::memmove(buffer_, buffer_ + length + 1, used_ - length - 1);
        used_ -= length + 1;
        std::memset(buffer_ + used_, 0, kSize - used_);
        co_return id;
      }
      used_ += co_await socket.async_read_some(asio::buffer(buffer_ + used_, kSize - used_), asio::use_awaitable);
    }
  }
  asio::awaitable<void> send(const std::string& bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }

  Socket socket;

 private:
  // The id is the first string after "id": the request line has a fixed shape.
  static std::string idOf(std::string_view line) {
    const std::size_t at = line.find(R"("id":")") + 6;
    return std::string(line.substr(at, 36));
  }

  static constexpr std::size_t kSize = 4 << 20;
  char* buffer_;
  std::size_t used_ = 0;
};

// A reply line carrying `result` for the request `id`, as the app writes it.
constexpr auto reply = &testsupport::resultReply;

class MemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    tokenPath_ = dir_.file("token");
    std::ofstream(tokenPath_) << "the-secret-token\n";
    const std::string_view watched = "Bearer the-secret-token";
    std::memcpy(secret, watched.data(), watched.size());
    secretSize = watched.size();
    releasesHoldingTheSecret = 0;
  }

  AppClientOptions options() {
    AppClientOptions o;
    o.socketPath = "/fake/socket";
    o.tokenPath = tokenPath_;
    o.dial = [this](std::string, transport::DialStop&) -> asio::awaitable<tl::expected<transport::UnixSocket, asio::error_code>> {
      Socket ours(loop_), theirs(loop_);
      asio::local::connect_pair(ours, theirs);
      ours.non_blocking(true);
      apps_.push_back(std::make_unique<FakeApp>(std::move(theirs)));
      co_return std::move(ours);
    };
    return o;
  }

  // Runs the loop until `body` has finished.
  void run(asio::awaitable<void> body) {
    bool done = false;
    asio::co_spawn(loop_, std::move(body), [&done](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    while (!done) loop_.run_one();
  }
  asio::awaitable<void> until(std::function<bool()> condition) {
    while (!condition()) co_await asio::post(loop_, asio::use_awaitable);
  }

  asio::io_context loop_;
  testsupport::TempDir dir_;
  std::string tokenPath_;
  std::vector<std::unique_ptr<FakeApp>> apps_;
};

TEST_F(MemoryTest, TheWatchSeesASecretInAFreedBlock) {
  watching = true;
  auto* copy = new std::string("... Bearer the-secret-token ...");
  delete copy;
  watching = false;
  EXPECT_EQ(releasesHoldingTheSecret, 1);
}

// Request lines carry the token: the outbox, the line as built and the token of the turn
// are wiped before their memory is freed or reused.
TEST_F(MemoryTest, NoFreedBlockHeldARequestLineOrTheToken) {
  std::vector<std::string> logs;
  auto cancel = std::make_shared<transport::CancelSignal>();
  watching = true;
  {
    auto client = std::make_shared<AppClient>(loop_.get_executor(), options(), cancel,
                                              [&logs](std::string_view m) { logs.emplace_back(m); });
    run([&]() -> asio::awaitable<void> {
      co_await client->connect();
      // Enough lines at once that the outbox grows, and a few rounds of it.
      for (int round = 0; round < 3; ++round) {
        std::vector<std::optional<tl::expected<json::RawJson, Error>>> results(300);
        auto ask = [](AppClient& c, std::optional<tl::expected<json::RawJson, Error>>& out) -> asio::awaitable<void> {
          out = co_await c.request("tools/call", R"({"name":"echo","arguments":{"text":"hello"}})");
        };
        for (auto& result : results) asio::co_spawn(loop_, ask(*client, result), asio::detached);
        for (std::size_t i = 0; i < results.size(); ++i) {
          const std::string id = co_await apps_[0]->readRequest();
          co_await apps_[0]->send(reply(id, "{}"));
        }
        co_await until([&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r && *r; }); });
      }
      client->disconnect();
    }());
    client.reset();
    loop_.poll();
  }
  watching = false;
  EXPECT_EQ(releasesHoldingTheSecret, 0);
  EXPECT_TRUE(logs.empty());
}

TEST_F(MemoryTest, ARequestTooLargeToBuildFailsAloneAndTheNextIsServed) {
  std::vector<std::string> logs;
  auto client = std::make_shared<AppClient>(loop_.get_executor(), options(), std::make_shared<transport::CancelSignal>(),
                                            [&logs](std::string_view m) { logs.emplace_back(m); });
  const std::string payload = R"({"text":")" + std::string(1 << 20, 'y') + R"("})";
  run([&]() -> asio::awaitable<void> {
    co_await client->connect();
    {
      FailLargeAllocations failing(512 << 10);
      auto failed = co_await client->request("tools/call", payload);
      EXPECT_FALSE(failed);
      if (!failed) {
        EXPECT_EQ(failed.error().message, "out of memory");
      }
    }
    auto ask = [](AppClient& c, std::optional<tl::expected<json::RawJson, Error>>& out) -> asio::awaitable<void> {
      out = co_await c.request("bridge.ping", "{}");
    };
    std::optional<tl::expected<json::RawJson, Error>> next;
    asio::co_spawn(loop_, ask(*client, next), asio::detached);
    const std::string id = co_await apps_[0]->readRequest();
    co_await apps_[0]->send(reply(id, R"({"ok":1})"));
    co_await until([&] { return next.has_value(); });
    EXPECT_TRUE(*next);
  }());
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(logs, std::vector<std::string>{"Failed to handle MCP message: out of memory"});
  client->disconnect();
}

// Everything a pipe holds once its writing end is closed.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// The whole server: a result too large to answer fails its own request only, with an error
// response and a log line, and the requests after it are served.
TEST_F(MemoryTest, AResultTooLargeToAnswerFailsItsRequestAloneAndIsLogged) {
  int in[2], out[2], err[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"big"}})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                            "\n";
  ASSERT_FALSE(transport::writeAll(in[1], input));
  ::close(in[1]);
  // Built now: while large allocations fail, the fake app may not make one either.
  std::string bigReply = reply(std::string(36, '0'), R"({"text":")" + std::string(2 << 20, 'x') + R"("})");

  Server server(loop_.get_executor(), Streams{in[0], out[1], err[1]}, options());
  auto answer = [&]() -> asio::awaitable<void> {
    co_await until([&] { return !apps_.empty(); });
    for (int i = 0; i < 2; ++i) {
      const std::string id = co_await apps_[0]->readRequest();
      if (i == 0) {
        bigReply.replace(bigReply.find("00000000"), id.size(), id);
        co_await apps_[0]->send(bigReply);
      } else {
        co_await apps_[0]->send(reply(id, "{}"));
      }
    }
  };
  asio::co_spawn(loop_, answer(), asio::detached);
  {
    FailLargeAllocations failing(1 << 20);
    run([&]() -> asio::awaitable<void> {
      auto ran = co_await server.run();
      EXPECT_TRUE(ran);
    }());
  }
  server.flushLog(std::chrono::hours(1));
  ::close(out[1]);
  ::close(err[1]);
  EXPECT_EQ(drain(out[0]), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"out of memory"}})"
                           "\n"
                           R"({"jsonrpc":"2.0","id":2,"result":{}})"
                           "\n");
  EXPECT_EQ(drain(err[0]), "[mcp-bridge] Starting MCP bridge...\n"
                           "[mcp-bridge] Configuration loaded: socketPath=/fake/socket\n"
                           "[mcp-bridge] Failed to handle MCP message: out of memory\n");
  for (int fd : {in[0], out[0], err[0]}) ::close(fd);
}

}  // namespace
}  // namespace bridge
