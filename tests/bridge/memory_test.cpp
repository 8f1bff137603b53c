// What happens when memory runs out, and what freed memory still holds. This test program
// replaces operator new and delete: every block carries its size, so that each release can
// be searched for a secret, and allocations from a given size on can be made to fail.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <limits>
#include <map>
#include <new>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "temp_dir.hpp"

#include "bridge/app_client.hpp"
#include "bridge/server.hpp"
#include "transport/descriptor_io.hpp"
#include "transport/line_writer.hpp"
#include "transport/output_batch.hpp"
#include "json/reader.hpp"

namespace {

constexpr std::size_t kHeader = 16;  // keeps the alignment malloc gives

std::atomic<std::size_t> failFrom{std::numeric_limits<std::size_t>::max()};
std::atomic<bool> watching{false};
char secret[128];
std::size_t secretSize = 0;
std::atomic<int> releasesHoldingTheSecret{0};

// The allocations of the thread that counts them (the loop's): the `failAt`-th of them
// fails; none while failAt is 0.
thread_local bool counting = false;
thread_local std::size_t counted = 0;
thread_local std::size_t failAt = 0;

void* allocate(std::size_t size) {
  if (size >= failFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (counting && ++counted == failAt) throw std::bad_alloc();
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

// This thread's `n`-th allocation from now fails, while it lives; counted() says how many
// there were.
class FailNthAllocation {
 public:
  explicit FailNthAllocation(std::size_t n) {
    counted = 0;
    failAt = n;
    counting = true;
  }
  ~FailNthAllocation() { stop(); }
  void stop() {
    counting = false;
    failAt = 0;
  }
  static std::size_t seen() { return counted; }
};

// This thread's allocations are not counted while it lives: the test's own.
struct Uncounted {
  Uncounted() : was(counting) { counting = false; }
  ~Uncounted() { counting = was; }
  bool was;
};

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

// The app on a thread of its own, whose allocations are not counted: answers every request
// line read from `fd` with {"n":1}, until the bridge closes its end.
void answerEveryRequest(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      const std::size_t at = pending.find(R"("id":")");
      if (at > lf) continue;
      if (transport::writeAll(fd, reply(pending.substr(at + 6, 36), R"({"n":1})"))) return;
    }
  }
}

// A run of the whole server on demand, where the `failAt`-th allocation of the loop's
// thread fails from the moment two forwarded requests come
// until both are answered; a third comes after that, then the end of input.
class AllocationSweepTest : public MemoryTest {
 protected:
  struct Outcome {
    /// The loop thread's allocations while the first two requests were served.
    std::size_t allocations = 0;
    /// The response lines by id.
    std::map<std::string, std::vector<std::string>> answers;
    /// The run ended (drained) within the test's patience.
    bool ended = false;
    /// It ended with an exception, which ends the program with its fatal line.
    bool fatal = false;
    /// What it logged.
    std::string log;
  };

  // The app may answer a request whose connection the bridge has closed meanwhile.
  AllocationSweepTest() { std::signal(SIGPIPE, SIG_IGN); }
  ~AllocationSweepTest() override {
    for (auto& [fd, thread] : apps_) {
      ::shutdown(fd, SHUT_RDWR);
      thread.join();
      ::close(fd);
    }
  }

  // Options whose dial connects to a new app on a thread of its own.
  AppClientOptions threadAppOptions() {
    AppClientOptions o = options();
    o.dial = [this](std::string, transport::DialStop&) -> asio::awaitable<tl::expected<transport::UnixSocket, asio::error_code>> {
      transport::UnixSocket ours(loop_);
      {
        const Uncounted own;
        Socket theirs(loop_);
        asio::local::connect_pair(ours, theirs);
        ours.non_blocking(true);
        const int fd = theirs.release();
        apps_.emplace_back(fd, std::thread(answerEveryRequest, fd));
      }
      co_return std::move(ours);
    };
    return o;
  }

  Outcome serve(std::size_t failAt) {
    int in[2], out[2], err[2];
    for (int* p : {in, out, err}) EXPECT_EQ(::pipe(p), 0);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    AppClientOptions o = threadAppOptions();
    StartOptions start;
    start.connect = ConnectMode::onDemand;
    Outcome outcome;
    std::string output;
    {
      Server server(loop_.get_executor(), Streams{in[0], out[1], err[1]}, std::move(o), Limits{}, std::move(start));
      bool ended = false;
      asio::co_spawn(loop_, server.run(), [&](std::exception_ptr e, const tl::expected<void, Error>&) {
        ended = true;
        outcome.fatal = e != nullptr;
      });
      loop_.poll();  // started, and waiting for input
      auto answered = [&](std::size_t lines) {
        const Uncounted own;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n')) >= lines;
      };
      {
        FailNthAllocation failing(failAt);
        EXPECT_FALSE(transport::writeAll(in[1], R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":{"text":"longer than a short string"}}})"
                                                "\n"
                                                R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                                                "\n"));
        runUntil([&] { return answered(2) || ended || fatal_; });
        failing.stop();
        outcome.allocations = FailNthAllocation::seen();
      }
      EXPECT_FALSE(transport::writeAll(in[1], R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"b"}})"
                                              "\n"));
      ::close(in[1]);
      outcome.ended = runUntil([&] { return ended || fatal_; });
      answered(3);
      outcome.fatal = outcome.fatal || std::exchange(fatal_, false);
    }
    ::close(err[1]);
    outcome.log = drain(err[0]);
    for (int fd : {in[0], out[0], out[1], err[0]}) ::close(fd);
    for (std::size_t at = 0, lf; (lf = output.find('\n', at)) != std::string::npos; at = lf + 1) {
      const std::string line = output.substr(at, lf - at);
      const std::size_t id = line.find(R"("id":)") + 5;
      outcome.answers[line.substr(id, line.find(',', id) - id)].push_back(line);
    }
    return outcome;
  }

  // Runs the loop until `done` says so; false if it has not within ten seconds (the run
  // hangs).
  template <class Done>
  bool runUntil(Done done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      loop_.restart();
      try {
        loop_.run_one_for(std::chrono::milliseconds(100));
      } catch (const std::bad_alloc&) {  // out of the loop: the program ends with its fatal line
        fatal_ = true;
        return true;
      }
    }
    return true;
  }

  std::vector<std::pair<int, std::thread>> apps_;
  bool fatal_ = false;
};

std::string resultAnswer(std::string_view id, std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}

std::string outOfMemoryAnswer(std::string_view id) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32603,"message":"out of memory"}}}})", id);
}

// Each allocation the loop makes while two forwarded requests are served fails in turn:
// the request that could not get memory gets the out-of-memory error, once; every other
// request its own answer, once; and the run still ends at the end of input. Allocations
// no one request owns (the connection's reader and writer waiting, standard output's
// hand-over of a turn's lines) end the program with its fatal line instead.
TEST_F(AllocationSweepTest, EachAllocationThatFailsFailsOneRequestOnce) {
  const std::map<std::string, std::string> normal{
      {"1", resultAnswer("1", R"({"n":1})")}, {"2", resultAnswer("2", R"({"n":1})")}, {"3", resultAnswer("3", R"({"n":1})")}};
  std::vector<std::size_t> fatal;
  std::size_t failAt = 1;
  for (;; ++failAt) {
    const Outcome outcome = serve(failAt);
    SCOPED_TRACE(testing::Message() << "allocation " << failAt << " of " << outcome.allocations << "; the log:\n"
                                    << outcome.log);
    if (outcome.fatal) fatal.push_back(failAt);
    EXPECT_TRUE(outcome.ended);
    int failed = 0;
    for (const auto& [id, answer] : normal) {
      const auto got = outcome.answers.find(id);
      const std::size_t count = got == outcome.answers.end() ? 0 : got->second.size();
      // A program that ends with its fatal line answers nothing more, but nothing twice.
      EXPECT_EQ(count, outcome.fatal ? count : 1) << "request " << id;
      EXPECT_LE(count, 1u) << "request " << id;
      if (count != 1) continue;
      if (id != "3" && got->second[0] == outOfMemoryAnswer(id)) {
        ++failed;
      } else {
        EXPECT_EQ(got->second[0], answer);
      }
    }
    EXPECT_LE(failed, 1);
    EXPECT_LE(outcome.answers.size(), 3u);
    if (outcome.allocations < failAt) break;  // past the last allocation: nothing failed
  }
  // Enough of them that the counting is known to work, and most of them a request's own.
  EXPECT_GT(failAt, 20u);
  EXPECT_LT(fatal.size(), failAt / 4);
  RecordProperty("allocations", static_cast<int>(failAt - 1));
  RecordProperty("fatal", static_cast<int>(fatal.size()));
}

// A call that counts its outcomes and says when it is gone.
class WatchedCall final : public PendingCall {
 public:
  WatchedCall(int& outcomes, bool& gone) : outcomes_(outcomes), gone_(gone) {}
  ~WatchedCall() override { gone_ = true; }
  void complete(CallOutcome) override { ++outcomes_; }

 private:
  int& outcomes_;
  bool& gone_;
};

// Whichever allocation of a request fails (its dial's among them), its call gets one
// outcome at most and, once gone, has given back its share of the in-flight bound.
TEST_F(AllocationSweepTest, ACallGivesBackItsShareWhicheverAllocationFails) {
  for (std::size_t failAt = 1;; ++failAt) {
    SCOPED_TRACE(testing::Message() << "allocation " << failAt);
    auto client = std::make_shared<AppClient>(loop_.get_executor(), threadAppOptions(),
                                              std::make_shared<transport::CancelSignal>(), [](std::string_view) {});
    int outcomes = 0;
    bool gone = false;
    auto call = std::make_unique<WatchedCall>(outcomes, gone);
    std::size_t allocations = 0;
    {
      FailNthAllocation failing(failAt);
      client->start("tools/call", R"({"name":"a","arguments":{"text":"longer than a short string"}})", std::move(call));
      // Gone, and its line (if queued) sent: the line counts against the bound until then.
      EXPECT_TRUE(runUntil([&] { return gone && client->queuedBytes() == 0; }));
      failing.stop();
      allocations = FailNthAllocation::seen();
    }
    EXPECT_LE(outcomes, 1);
    // Unless the allocation was the connection's own (its reader's or writer's), which
    // ends the program with its fatal line.
    if (!std::exchange(fatal_, false)) {
      EXPECT_EQ(client->inFlightBytes(), 0u);
      EXPECT_EQ(client->pendingCount(), 0u);
    }
    client->disconnect();
    client.reset();
    loop_.restart();
    loop_.poll();
    if (allocations < failAt) break;
  }
}

// A line that cannot be queued for want of memory leaves nothing behind: what goes out is
// the lines pushed whole, whichever allocation of the push failed.
TEST_F(MemoryTest, ALineThatCannotBeQueuedLeavesNothingBehind) {
  const std::string longLine = std::string(transport::kLongOutputLine, 'l') + "\n";
  struct Row {
    const char* name;
    bool afterAnother;  // a line was pushed before it in the same turn
    bool isLong;
  };
  for (const Row& row : {Row{"FirstOfTheTurn", false, false}, Row{"AfterAnother", true, false},
                         Row{"LongFirst", false, true}, Row{"LongAfterAnother", true, true}}) {
    const std::string line = row.isLong ? longLine : std::string("second\n");
    for (std::size_t failAt = 1;; ++failAt) {
      SCOPED_TRACE(testing::Message() << row.name << ", allocation " << failAt);
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      std::string written;
      std::thread reader([&] { written = drain(out[0]); });  // a long line fills the pipe
      bool queued = true;
      std::size_t allocations = 0;
      {
        transport::LineWriter writer(loop_.get_executor(), out[1]);
        if (row.afterAnother) writer.push(std::string_view("first\n"));
        std::string copy = line;
        {
          FailNthAllocation failing(failAt);
          try {
            writer.push(std::move(copy));
          } catch (const std::bad_alloc&) {
            queued = false;
          }
          failing.stop();
          allocations = FailNthAllocation::seen();
        }
        writer.push(std::string_view("third\n"));
        bool idle = false;
        asio::co_spawn(loop_, writer.waitIdle(), [&idle](std::exception_ptr) { idle = true; });
        while (!idle) {  // the writer's thread, should it write, wakes the loop from outside
          loop_.restart();
          loop_.run_one_for(std::chrono::milliseconds(100));
        }
      }
      ::close(out[1]);
      reader.join();
      ::close(out[0]);
      const std::string expected = (row.afterAnother ? "first\n" : "") + (queued ? line : "") + "third\n";
      EXPECT_TRUE(written == expected) << "queued: " << queued << ", written: " << written.size() << " bytes";
      if (allocations < failAt) break;
    }
  }
}

}  // namespace
}  // namespace bridge
