#include "bridge/app_client.hpp"

#include <algorithm>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "manual_clock.hpp"
#include "temp_dir.hpp"
#include "json/reader.hpp"
#include "transport/as_tuple.hpp"

namespace bridge {
namespace {

using Socket = asio::local::stream_protocol::socket;
using RequestResult = tl::expected<json::RawJson, Error>;
using std::chrono::milliseconds;
using transport::ManualClock;

// The app's end of one connection that the fake dial made.
struct AppSide {
  explicit AppSide(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::string buffer;

  asio::awaitable<std::string> readLine() {
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return line;
  }
  asio::awaitable<void> send(std::string bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }
};

// The "id" of a request line.
std::string idOf(std::string_view requestLine) {
  auto doc = json::parse(requestLine);
  for (const json::Member& m : doc->members) {
    if (m.key == "id") return json::decodeString(m.value);
  }
  return {};
}

// A reply line carrying `result` for the request `id`, as the app writes it.
constexpr auto reply = &testsupport::resultReply;

class ClientTest : public testing::Test {
 public:
  void SetUp() override {
    tokenPath_ = dir_.file("token");
    setToken("tok\n");
    makeClient(protocol::MethodTimeouts{});
  }
  // A client on fake time: only clock_->advance moves it.
  void makeClient(protocol::MethodTimeouts timeouts, std::size_t maxReplyLine = transport::kMaxReplyLine,
                  std::size_t queuedRequestBytes = Limits{}.queuedRequestBytes,
                  std::size_t inFlightBytes = Limits{}.inFlightBytes) {
    AppClientOptions options;
    options.maxReplyLine = maxReplyLine;
    options.queuedRequestBytes = queuedRequestBytes;
    options.inFlightBytes = inFlightBytes;
    options.readGate = readGate_;
    options.socketPath = "/fake/socket";
    options.tokenPath = tokenPath_;
    options.timeouts = timeouts;
    options.clock = ManualClock::maker(clock_);
    options.dial = [this](std::string path, transport::DialStop& stop) { return dial(std::move(path), stop); };
    client_ = std::make_shared<AppClient>(loop_.get_executor(), std::move(options), cancel_,
                                          [this](std::string_view message) { logs_.emplace_back(message); });
  }
  void TearDown() override {
    // Every request that ended gave its share of the in-flight bound back.
    if (client_->pendingCount() == 0 && client_->queuedBytes() == 0) {
      EXPECT_EQ(client_->inFlightBytes(), 0u);
    }
    client_.reset();
  }

  void setToken(const std::string& content) { std::ofstream(tokenPath_, std::ios::trunc) << content; }

  asio::awaitable<tl::expected<transport::UnixSocket, asio::error_code>> dial(std::string, transport::DialStop& stop) {
    ++dials_;
    if (dialYields_) co_await asio::post(loop_, asio::use_awaitable);  // lets another task run mid-dial
    if (hangingDials_ > 0) {  // an app that never accepts: only the client ends the dial
      --hangingDials_;
      co_return tl::unexpected(co_await stop.wait());
    }
    if (failingDials_ > 0) {
      --failingDials_;
      co_return tl::unexpected(asio::error::connection_refused);
    }
    Socket ours(loop_), theirs(loop_);
    asio::local::connect_pair(ours, theirs);
    ours.non_blocking(true);
    apps_.push_back(std::make_unique<AppSide>(std::move(theirs)));
    co_return std::move(ours);
  }

  // Starts a request whose outcome lands in `out`.
  void startRequest(std::string method, std::string payload, std::optional<RequestResult>& out) {
    asio::co_spawn(loop_, runRequest(std::move(method), std::move(payload), out), asio::detached);
  }
  asio::awaitable<void> runRequest(std::string method, std::string payload, std::optional<RequestResult>& out) {
    out = co_await client_->request(method, payload);
  }

  // Connects, and leaves the outcome in `out`.
  void startConnect(std::optional<tl::expected<void, Error>>& out) {
    asio::co_spawn(loop_, runConnect(out), asio::detached);
  }
  asio::awaitable<void> runConnect(std::optional<tl::expected<void, Error>>& out) { out = co_await client_->connect(); }

  // Runs the loop until `body` has finished (reader tasks keep it busy forever).
  void run(asio::awaitable<void> body) {
    bool done = false;
    loop_.restart();
    asio::co_spawn(loop_, std::move(body), [&done](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < giveUp) loop_.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(done) << "the test body did not finish";
  }
  // Runs ready handlers until `condition` holds.
  asio::awaitable<void> until(std::function<bool()> condition) {
    while (!condition()) co_await asio::post(loop_, asio::use_awaitable);
  }
  // Lets what the last step made ready run: an alarm's ring, and the completions it posts.
  asio::awaitable<void> settle() {
    for (int i = 0; i < 4; ++i) co_await asio::post(loop_, asio::use_awaitable);
  }
  // Moves fake time on, and lets what came due run.
  asio::awaitable<void> advance(milliseconds by) {
    clock_->advance(by);
    co_await settle();
  }
  // After a connection failed: the next request dials a second connection and is answered.
  asio::awaitable<void> expectTheNextRequestRedials() {
    std::optional<RequestResult> later;
    startRequest("bridge.ping", "{}", later);
    co_await until([&] { return apps_.size() == 2; });
    std::string line = co_await apps_[1]->readLine();
    co_await apps_[1]->send(reply(idOf(line), "{}"));
    co_await until([&] { return later.has_value(); });
    EXPECT_TRUE(*later);
  }

  asio::io_context loop_;
  std::shared_ptr<transport::CancelSignal> cancel_ = std::make_shared<transport::CancelSignal>();
  testsupport::TempDir dir_;
  std::string tokenPath_;
  int dials_ = 0;
  int failingDials_ = 0;
  int hangingDials_ = 0;
  bool dialYields_ = false;
  std::vector<std::unique_ptr<AppSide>> apps_;
  std::vector<std::string> logs_;
  ManualClock* clock_ = nullptr;  // the client's
  // Closed, it stands for a host that takes no more answers yet; open unless a test closes it.
  std::shared_ptr<transport::Gate> readGate_ = std::make_shared<transport::Gate>(loop_.get_executor());
  std::shared_ptr<AppClient> client_;
};

// The timeouts of tests that run time limits out: every method has its own.
const protocol::MethodTimeouts kShortTimeouts{milliseconds(50), milliseconds(60), milliseconds(70), milliseconds(300)};

std::string payloadOf(std::size_t bytes) { return R"({"text":")" + std::string(bytes, 'y') + R"("})"; }

bool allDone(const std::vector<std::optional<RequestResult>>& results) {
  return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
}

TEST_F(ClientTest, ConnectDialsOnlyWithoutAConnection) {
  run([this]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await client_->connect());
    EXPECT_TRUE(co_await client_->connect());
  }());
  EXPECT_EQ(dials_, 1);
}

TEST_F(ClientTest, ARequestDialsThreeTimesThenGivesUp) {
  failingDials_ = 10;
  run([this]() -> asio::awaitable<void> {
    auto result = co_await client_->request("tools/call", "{}");
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().message, "Not connected to Velmarin app");
    }
  }());
  EXPECT_EQ(dials_, 3);
  EXPECT_TRUE(logs_.empty());  // the dial errors are neither logged nor returned

  failingDials_ = 1;
  std::optional<RequestResult> result;
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", "{}", result);
    co_await until([&] { return !apps_.empty(); });
    std::string line = co_await apps_[0]->readLine();
    co_await apps_[0]->send(reply(idOf(line), "{}"));
    co_await until([&] { return result.has_value(); });
  }());
  EXPECT_TRUE(*result);
  EXPECT_EQ(dials_, 5);
}

// Requests that need a connection while a dial runs wait for that dial rather than each
// dialling their own.
TEST_F(ClientTest, TwoTasksConnectingAtOnceShareOneDial) {
  dialYields_ = true;
  int succeeded = 0;
  auto connect = [](AppClient& client, int& ok) -> asio::awaitable<void> {
    if (co_await client.connect()) ++ok;
  };
  asio::co_spawn(loop_, connect(*client_, succeeded), asio::detached);
  asio::co_spawn(loop_, connect(*client_, succeeded), asio::detached);
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return succeeded == 2; });
    EXPECT_EQ(dials_, 1);
    std::optional<RequestResult> result;
    startRequest("tools/list", "{}", result);
    std::string line = co_await apps_[0]->readLine();
    co_await apps_[0]->send(reply(idOf(line), "{}"));
    co_await until([&] { return result.has_value(); });
    EXPECT_TRUE(*result);
  }());
}

TEST_F(ClientTest, RoutesRepliesInAnyOrderAndSkipsJunkLines) {
  std::optional<RequestResult> first, second;
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", R"({"n":1})", first);
    startRequest("tools/call", R"({"n":2})", second);
    co_await until([&] { return apps_.size() == 1; });
    std::string line1 = co_await apps_[0]->readLine();
    std::string line2 = co_await apps_[0]->readLine();
    EXPECT_NE(line1.find(R"("payload":{"n":1})"), std::string::npos);
    co_await apps_[0]->send("\n \t\r\nnot json\n" + reply(idOf(line2), R"({ "for" : 2 })"));
    co_await apps_[0]->send(R"({"id":"nobody","result":1})" "\r\n");
    co_await apps_[0]->send(reply(idOf(line1), R"({"for":1})").insert(0, "  "));
    co_await until([&] { return first && second; });
  }());
  ASSERT_TRUE(*first) << first->error().message;
  ASSERT_TRUE(*second) << second->error().message;
  EXPECT_EQ((*first)->text(), R"({"for":1})");
  EXPECT_EQ((*second)->text(), R"({ "for" : 2 })");  // exactly as the app wrote it
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].rfind("Failed to parse bridge response: ", 0), 0u) << logs_[0];
  EXPECT_EQ(client_->pendingCount(), 0u);
}

TEST_F(ClientTest, TurnsRepliesIntoOutcomes) {
  struct Case {
    std::string reply;  // after the id
    std::string result;
    std::optional<std::pair<int, std::string>> error;
  };
  const Case cases[] = {
      {R"(})", "null", {}},
      {R"(,"result":null})", "null", {}},
      {R"(,"error":{"code":"VELMARIN_NOT_FOUND","message":"no tool"}})", "", {{-32602, "no tool"}}},
      {R"(,"result":{},"error":{"code":"VELMARIN_UNAUTHORIZED"}})", "", {{-32600, ""}}},
      {R"(,"error":null,"result":[1]})", "[1]", {}},
  };
  for (const Case& c : cases) {
    std::optional<RequestResult> result;
    run([&]() -> asio::awaitable<void> {
      startRequest("tools/call", "{}", result);
      co_await until([&] { return !apps_.empty(); });
      std::string line = co_await apps_[0]->readLine();
      co_await apps_[0]->send(R"({"id":")" + idOf(line) + "\"" + c.reply + "\n");
      co_await until([&] { return result.has_value(); });
    }());
    if (c.error) {
      ASSERT_FALSE(*result) << c.reply;
      const auto& appError = result->error().appError;
      ASSERT_TRUE(appError) << c.reply;
      EXPECT_EQ(protocol::mapErrorCode(appError->knownCode), c.error->first);
      EXPECT_EQ(result->error().message, c.error->second);
    } else {
      ASSERT_TRUE(*result) << c.reply;
      EXPECT_EQ((*result)->text(), c.result);
    }
  }
}

TEST_F(ClientTest, EndOfStreamFailsPendingRequestsAndTheNextOneRedials) {
  std::optional<RequestResult> a, b, later;
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", "{}", a);
    startRequest("tools/call", "{}", b);
    co_await until([&] { return !apps_.empty(); });
    std::string line = co_await apps_[0]->readLine();
    co_await apps_[0]->readLine();
    // A complete reply without its line feed is not delivered.
    co_await apps_[0]->send(R"({"id":")" + idOf(line) + R"(","result":1})");
    apps_[0]->socket.close();
    co_await until([&] { return a && b; });
    EXPECT_FALSE(client_->connected());

    startRequest("bridge.ping", "{}", later);
    co_await until([&] { return apps_.size() == 2; });
    std::string again = co_await apps_[1]->readLine();
    co_await apps_[1]->send(reply(idOf(again), "{}"));
    co_await until([&] { return later.has_value(); });
  }());
  for (auto* r : {&a, &b}) {
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().message, "Socket closed");
  }
  EXPECT_TRUE(*later);
  EXPECT_EQ(dials_, 2);
}

// When a connection is dropped, its reader task notices later. By then a request may have
// reconnected and be waiting on a new connection: that request must not get the old
// connection's error.
TEST_F(ClientTest, ALostConnectionFailsOnlyTheRequestsWrittenOnIt) {
  std::optional<RequestResult> onOld, onNew;
  auto answerOnSecondConnection = [](ClientTest& t) -> asio::awaitable<void> {
    co_await t.until([&] { return t.apps_.size() == 2; });
    std::string line = co_await t.apps_[1]->readLine();
    co_await t.apps_[1]->send(reply(idOf(line), R"("fine")"));
  };
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", "{}", onOld);
    co_await until([&] { return !apps_.empty(); });
    co_await apps_[0]->readLine();
    asio::co_spawn(loop_, answerOnSecondConnection(*this), asio::detached);
    // Drop the connection and send the next request at once: it dials, registers and writes
    // before the old connection's reader task learns that its connection is gone.
    client_->disconnect();
    onNew = co_await client_->request("tools/call", "{}");
    co_await until([&] { return onOld.has_value(); });
  }());
  ASSERT_TRUE(onOld.has_value());
  ASSERT_FALSE(*onOld);  // the reader's error, not "Socket closed": the bridge closed it
  EXPECT_NE(onOld->error().message, "Socket closed");
  ASSERT_TRUE(*onNew) << onNew->error().message;
  EXPECT_EQ((*onNew)->text(), R"("fine")");
  EXPECT_TRUE(client_->connected());
}

// A write that fails fails its request, every request queued behind it and every request
// already waiting on that connection, all with the same error; the next request redials.
TEST_F(ClientTest, AFailedWriteFailsEveryRequestOfItsConnectionWithItsError) {
  std::optional<RequestResult> waiting, first, second, third;
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", "{}", waiting);
    co_await until([&] { return !apps_.empty(); });
    co_await apps_[0]->readLine();
    // The app stops reading: the bridge's next write breaks, though it still reads.
    apps_[0]->socket.shutdown(asio::socket_base::shutdown_receive);
    startRequest("tools/call", R"({"n":1})", first);
    startRequest("tools/call", R"({"n":2})", second);
    startRequest("bridge.ping", "{}", third);
    co_await until([&] { return waiting && first && second && third; });
    EXPECT_FALSE(client_->connected());
    EXPECT_EQ(client_->pendingCount(), 0u);
    co_await expectTheNextRequestRedials();
  }());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message.rfind("write unix /fake/socket: ", 0), 0u) << first->error().message;
  for (auto* r : {&waiting, &second, &third}) {
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().message, first->error().message);
  }
}

// A hung app accepts and never reads. The line going out runs out of time and fails the
// connection with every request on it: those written before it, the one going out and
// those queued behind it, all about one time limit after the first line went out.
TEST_F(ClientTest, AHungAppFailsEveryRequestWithinOneTimeLimit) {
  makeClient(kShortTimeouts);
  std::vector<std::optional<RequestResult>> results(14);
  run([&]() -> asio::awaitable<void> {
    co_await client_->connect();
    startRequest("tools/call", "{}", results[0]);
    for (std::size_t i = 1; i < 9; ++i) startRequest("tools/call", payloadOf(512 << 10), results[i]);
    for (std::size_t i = 9; i < 13; ++i) startRequest("tools/call", "{}", results[i]);
    startRequest("bridge.ping", "{}", results[13]);
    co_await until([&] { return client_->pendingCount() == results.size(); });
    co_await until([&] { return apps_[0]->socket.available() > 0; });  // what the socket takes is out
    co_await advance(milliseconds(299));  // the ping's 50 ms do not run while it is queued
    EXPECT_EQ(client_->pendingCount(), results.size());
    co_await advance(milliseconds(1));
    co_await until([&] { return allDone(results); });
    EXPECT_FALSE(client_->connected());
    EXPECT_EQ(client_->pendingCount(), 0u);
    co_await expectTheNextRequestRedials();
  }());
  for (const auto& result : results) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ErrorKind::writeFailed);
    EXPECT_EQ(result->error().message, "write unix /fake/socket: i/o timeout");
  }
}

// A busy app works on one request at a time and reads nothing meanwhile. The ping queued
// behind a large line is not timed until that line has gone out, and once written, its
// time limit fails it alone: the requests ahead of it are still answered.
TEST_F(ClientTest, ABusyAppAnswersWhatItReadsAndALateReplyFailsOnlyItsRequest) {
  makeClient(kShortTimeouts);
  std::optional<RequestResult> small, large, ping, nextPing;
  run([&]() -> asio::awaitable<void> {
    co_await client_->connect();
    startRequest("tools/call", R"({"n":"small"})", small);
    startRequest("tools/call", payloadOf(8 << 20), large);  // more than a socket holds
    startRequest("bridge.ping", "{}", ping);
    co_await until([&] { return client_->pendingCount() == 3; });
    const std::string smallLine = co_await apps_[0]->readLine();
    co_await advance(milliseconds(200));  // the app works on the first request
    EXPECT_EQ(client_->pendingCount(), 3u);
    co_await apps_[0]->send(reply(idOf(smallLine), R"({"n":"small"})"));

    const std::string largeLine = co_await apps_[0]->readLine();
    const std::string pingLine = co_await apps_[0]->readLine();
    co_await advance(milliseconds(49));  // works on the large one; the ping waits, written
    EXPECT_FALSE(ping.has_value());
    co_await advance(milliseconds(1));
    co_await until([&] { return ping.has_value(); });
    EXPECT_TRUE(client_->connected());
    co_await apps_[0]->send(reply(idOf(largeLine), R"({"n":"large"})"));
    co_await apps_[0]->send(reply(idOf(pingLine), "{}"));  // late: dropped

    startRequest("bridge.ping", "{}", nextPing);
    const std::string nextLine = co_await apps_[0]->readLine();
    co_await apps_[0]->send(reply(idOf(nextLine), R"({"n":"next"})"));
    co_await until([&] { return small && large && nextPing; });
  }());
  ASSERT_TRUE(*small) << small->error().message;
  EXPECT_EQ((*small)->text(), R"({"n":"small"})");
  ASSERT_TRUE(*large) << large->error().message;
  EXPECT_EQ((*large)->text(), R"({"n":"large"})");
  ASSERT_FALSE(*ping);
  EXPECT_EQ(ping->error().kind, ErrorKind::timedOut);
  EXPECT_EQ(ping->error().message, "Request 'bridge.ping' timed out after 50ms");
  ASSERT_TRUE(*nextPing);
  EXPECT_EQ((*nextPing)->text(), R"({"n":"next"})");
  EXPECT_EQ(dials_, 1);
}

// Past the bound on request bytes waiting for the app, unsent or waiting for a dial, a
// request is refused at once; nothing already queued is dropped, and once the app has read
// what waits, requests are taken again.
TEST_F(ClientTest, RequestsPastTheQueuedBytesBoundAreRefusedAtOnce) {
  makeClient(protocol::MethodTimeouts{}, transport::kMaxReplyLine, 64 << 10);
  dialYields_ = true;
  std::optional<RequestResult> first, refusedWhileDialling, large, refused, afterRead;
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", payloadOf(100 << 10), first);  // waits for the dial
    startRequest("bridge.ping", "{}", refusedWhileDialling);
    co_await until([&] { return refusedWhileDialling.has_value(); });
    EXPECT_EQ(dials_, 1);

    co_await until([&] { return client_->connected(); });
    std::vector<std::string> lines;
    lines.push_back(co_await apps_[0]->readLine());
    co_await until([&] { return client_->queuedBytes() == 0; });
    startRequest("tools/call", payloadOf(8 << 20), large);
    startRequest("bridge.ping", "{}", refused);
    co_await until([&] { return refused.has_value(); });
    EXPECT_EQ(client_->pendingCount(), 2u);

    lines.push_back(co_await apps_[0]->readLine());
    co_await until([&] { return client_->queuedBytes() == 0; });
    startRequest("bridge.ping", "{}", afterRead);
    lines.push_back(co_await apps_[0]->readLine());
    for (const std::string& line : lines) co_await apps_[0]->send(reply(idOf(line), "{}"));
    co_await until([&] { return first && large && afterRead; });
  }());
  for (auto* r : {&refusedWhileDialling, &refused}) {
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().kind, ErrorKind::appNotReading);
    EXPECT_EQ((*r)->error().message, "Velmarin app is not reading requests");
  }
  for (auto* r : {&first, &large, &afterRead}) EXPECT_TRUE(**r) << (*r)->error().message;
}

// Past the bound on what requests in flight hold, a request is refused at once. A request
// holds its share while it waits for its reply, however long, and gives it back when it ends.
TEST_F(ClientTest, RequestsPastTheInFlightBoundAreRefusedAtOnce) {
  makeClient(kShortTimeouts, transport::kMaxReplyLine, Limits{}.queuedRequestBytes, 1);
  std::optional<RequestResult> answered, refused, timedOut, refusedAgain, afterward;
  run([&]() -> asio::awaitable<void> {
    co_await client_->connect();
    startRequest("tools/call", "{}", answered);  // holds the only share there is room for
    startRequest("tools/call", "{}", refused);
    co_await until([&] { return refused.has_value(); });
    const std::string line = co_await apps_[0]->readLine();
    EXPECT_GT(client_->inFlightBytes(), 0u);
    co_await apps_[0]->send(reply(idOf(line), "{}"));
    co_await until([&] { return answered.has_value(); });
    EXPECT_EQ(client_->inFlightBytes(), 0u);

    startRequest("bridge.ping", "{}", timedOut);  // read, never answered: held until its time limit
    (void)co_await apps_[0]->readLine();
    co_await advance(milliseconds(49));
    startRequest("bridge.ping", "{}", refusedAgain);
    co_await until([&] { return refusedAgain.has_value(); });
    co_await advance(milliseconds(1));
    co_await until([&] { return timedOut.has_value(); });

    startRequest("bridge.ping", "{}", afterward);
    co_await apps_[0]->send(reply(idOf(co_await apps_[0]->readLine()), "{}"));
    co_await until([&] { return afterward.has_value(); });
  }());
  for (auto* r : {&refused, &refusedAgain}) {
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().kind, ErrorKind::tooMuchInFlight);
    EXPECT_EQ((*r)->error().message, "Too many requests waiting for the Velmarin app");
  }
  EXPECT_TRUE(*answered);
  ASSERT_FALSE(*timedOut);
  EXPECT_EQ(timedOut->error().kind, ErrorKind::timedOut);
  EXPECT_TRUE(*afterward);
}

// A host that takes no more answers yet closes the read gate: the app's replies wait in the
// socket, and that time, the bridge's, counts against no time limit, of a reply or of a
// write (an app that writes its replies from the thread that reads may stop reading until
// they are taken). The trigger's reply, sent once the gate is closed, makes the reader find
// the gate closed.
TEST_F(ClientTest, RepliesHeldBackByTheHostCountAgainstNoTimeLimit) {
  struct SlowHost {
    const char* name;
    std::size_t payloadBytes;  // more than the socket holds: the line stalls while held
    bool appAnswers;
  };
  const SlowHost rows[] = {
      {"answered in time, then held past its limit", 16, true},
      {"its line stalled behind held replies", 8 << 20, true},
      {"never answered: times out on the time not held", 16, false},
  };
  for (const SlowHost& row : rows) {
    makeClient(kShortTimeouts);  // tools/call: 300 ms, bridge.ping: 50 ms
    apps_.clear();
    std::optional<RequestResult> trigger, held;
    run([&]() -> asio::awaitable<void> {
      startRequest("bridge.ping", "{}", trigger);
      co_await until([&] { return client_->connected(); });
      startRequest("tools/call", payloadOf(row.payloadBytes), held);
      const std::string triggerLine = co_await apps_[0]->readLine();
      readGate_->close();
      co_await apps_[0]->send(reply(idOf(triggerLine), R"("trigger")"));
      co_await settle();
      std::string heldLine;
      if (row.payloadBytes < 4096) {
        heldLine = co_await apps_[0]->readLine();
        if (row.appAnswers) co_await apps_[0]->send(reply(idOf(heldLine), R"("held")"));
      }
      co_await advance(milliseconds(3000));  // ten times the limit, all of it held
      EXPECT_FALSE(held.has_value()) << row.name;
      EXPECT_FALSE(trigger.has_value()) << row.name;

      readGate_->open();
      if (heldLine.empty()) {
        heldLine = co_await apps_[0]->readLine();
        if (row.appAnswers) co_await apps_[0]->send(reply(idOf(heldLine), R"("held")"));
      }
      co_await until([&] { return trigger.has_value(); });
      if (!row.appAnswers) {
        co_await advance(milliseconds(299));
        EXPECT_FALSE(held.has_value()) << row.name;
        co_await advance(milliseconds(1));
      }
      co_await until([&] { return held.has_value(); });
    }());
    ASSERT_TRUE(*trigger) << row.name << ": " << trigger->error().message;
    EXPECT_EQ((*trigger)->text(), R"("trigger")");
    if (row.appAnswers) {
      ASSERT_TRUE(*held) << row.name << ": " << held->error().message;
      EXPECT_EQ((*held)->text(), R"("held")") << row.name;
    } else {
      ASSERT_FALSE(*held) << row.name;
      EXPECT_EQ(held->error().message, "Request 'tools/call' timed out after 300ms");
    }
    EXPECT_TRUE(client_->connected()) << row.name;
  }
}

TEST_F(ClientTest, CancellationEndsTheWaitAndALateReplyIsDropped) {
  std::optional<RequestResult> result;
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", "{}", result);
    co_await until([&] { return !apps_.empty(); });
    std::string line = co_await apps_[0]->readLine();
    cancel_->cancel();
    co_await until([&] { return result.has_value(); });
    EXPECT_EQ(client_->pendingCount(), 0u);
    co_await apps_[0]->send(reply(idOf(line), "{}"));
  }());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "context canceled");
  EXPECT_TRUE(logs_.empty());
  EXPECT_TRUE(client_->connected());
}

// A dial that hangs ends at its own limit, kept on the client's clock like every other,
// or at once when the run is cancelled.
TEST_F(ClientTest, AHangingDialEndsAtItsLimitOrOnCancellation) {
  const milliseconds limit = AppClientOptions{}.dialTimeout;
  hangingDials_ = 2;
  std::optional<tl::expected<void, Error>> timedOut;
  std::optional<tl::expected<void, Error>> cancelled;
  run([&]() -> asio::awaitable<void> {
    startConnect(timedOut);
    co_await until([&] { return dials_ == 1; });
    co_await advance(limit - milliseconds(1));
    EXPECT_FALSE(timedOut.has_value());
    co_await advance(milliseconds(1));
    co_await until([&] { return timedOut.has_value(); });

    startConnect(cancelled);
    co_await until([&] { return dials_ == 2; });
    cancel_->cancel();
    co_await until([&] { return cancelled.has_value(); });
  }());
  ASSERT_FALSE(*timedOut);
  EXPECT_EQ(timedOut->error().kind, ErrorKind::dialFailed);
  EXPECT_EQ(timedOut->error().message, "dial unix /fake/socket: i/o timeout");
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().message, "context canceled");
  EXPECT_FALSE(client_->connected());
}

TEST_F(ClientTest, ReadsTheTokenFileForEveryRequest) {
  run([&]() -> asio::awaitable<void> {
    co_await client_->connect();
    setToken("  fresh token \n");
    std::optional<RequestResult> result;
    startRequest("tools/call", "{}", result);
    std::string line = co_await apps_[0]->readLine();
    EXPECT_NE(line.find(R"("authorization":"Bearer fresh token")"), std::string::npos) << line;
    co_await apps_[0]->send(reply(idOf(line), "{}"));
    co_await until([&] { return result.has_value(); });

    setToken(" \n");
    auto failed = co_await client_->request("tools/call", "{}");
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().message, "Token file is empty");
    }
    EXPECT_TRUE(client_->connected());
    EXPECT_EQ(apps_[0]->socket.available(), 0u);  // nothing was sent
  }());
}

TEST_F(ClientTest, EachKindOfMethodTimesOutAtItsOwnLimitAndTheLateReplyIsDropped) {
  makeClient(protocol::MethodTimeouts{milliseconds(20), milliseconds(30), milliseconds(40), milliseconds(50)});
  struct Case {
    std::string method;
    milliseconds limit;
    std::string message;
  };
  const Case cases[] = {
      {"bridge.ping", milliseconds(20), "Request 'bridge.ping' timed out after 20ms"},
      {"bridge.search", milliseconds(30), "Request 'bridge.search' timed out after 30ms"},
      {"bridge.resource.list", milliseconds(40), "Request 'bridge.resource.list' timed out after 40ms"},
      {"tools/call", milliseconds(50), "Request 'tools/call' timed out after 50ms"},
  };
  for (const Case& c : cases) {
    const std::string& method = c.method;
    const std::string& message = c.message;
    std::optional<RequestResult> timedOut, result;
    run([&]() -> asio::awaitable<void> {
      startRequest(method, "{}", timedOut);
      co_await until([&] { return client_->pendingCount() == 1; });
      std::string late = co_await apps_[0]->readLine();
      co_await advance(c.limit - milliseconds(1));
      EXPECT_FALSE(timedOut.has_value()) << method;
      co_await advance(milliseconds(1));
      co_await until([&] { return timedOut.has_value(); });
      EXPECT_EQ(client_->pendingCount(), 0u);

      // The connection stays; the late reply finds no request and the next one is answered.
      co_await apps_[0]->send(reply(idOf(late), R"({"late":true})"));
      startRequest(method, "{}", result);
      std::string next = co_await apps_[0]->readLine();
      co_await apps_[0]->send(reply(idOf(next), R"({"n":2})"));
      co_await until([&] { return result.has_value(); });
    }());
    ASSERT_FALSE(*timedOut) << method;
    EXPECT_EQ(timedOut->error().kind, ErrorKind::timedOut);
    EXPECT_EQ(timedOut->error().message, message);
    ASSERT_TRUE(*result) << method;
    EXPECT_EQ((*result)->text(), R"({"n":2})");
  }
  EXPECT_EQ(dials_, 1);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ClientTest, AReplyLineOverTheLimitFailsItsConnectionAndTheNextRequestRedials) {
  makeClient(protocol::MethodTimeouts{}, 1000);
  std::optional<RequestResult> a, b, later;
  run([&]() -> asio::awaitable<void> {
    startRequest("tools/call", "{}", a);
    startRequest("tools/call", "{}", b);
    co_await until([&] { return !apps_.empty(); });
    std::string line = co_await apps_[0]->readLine();
    // Its line feed never comes: the limit is noticed as the bytes arrive.
    co_await apps_[0]->send(R"({"id":")" + idOf(line) + R"(","result":")" + std::string(2000, 'x'));
    co_await until([&] { return a && b; });
    EXPECT_FALSE(client_->connected());

    startRequest("bridge.ping", "{}", later);
    co_await until([&] { return apps_.size() == 2; });
    std::string again = co_await apps_[1]->readLine();
    co_await apps_[1]->send(reply(idOf(again), R"({"fits":true})"));
    co_await until([&] { return later.has_value(); });
  }());
  for (auto* r : {&a, &b}) {
    ASSERT_FALSE(**r);
    EXPECT_EQ((*r)->error().message, "reply line from the app longer than 1000 bytes");
  }
  ASSERT_TRUE(*later);
  EXPECT_EQ((*later)->text(), R"({"fits":true})");
  EXPECT_TRUE(logs_.empty());
}

// The set-up check words its report and chooses its advice by these kinds, never by an
// error's text: each failure the client hands out carries its own.
TEST_F(ClientTest, EachFailureCarriesItsKind) {
  makeClient(protocol::MethodTimeouts{std::chrono::milliseconds(20)});
  std::vector<std::pair<ErrorKind, std::error_code>> seen;
  const auto note = [&seen](const auto& outcome) {
    EXPECT_FALSE(outcome);
    if (!outcome) seen.emplace_back(outcome.error().kind, outcome.error().cause);
  };
  run([&]() -> asio::awaitable<void> {
    failingDials_ = 1;
    note(co_await client_->connect());
    failingDials_ = 3;
    note(co_await client_->request("tools/list", "{}"));

    std::optional<RequestResult> refused, silent, lost;
    startRequest("tools/call", "{}", refused);
    co_await until([&] { return !apps_.empty(); });
    co_await apps_[0]->send(testsupport::errorReply(idOf(co_await apps_[0]->readLine()), "VELMARIN_NOT_FOUND", "no"));
    co_await until([&] { return refused.has_value(); });
    note(*refused);

    startRequest("bridge.ping", "{}", silent);  // read, never answered
    (void)co_await apps_[0]->readLine();
    co_await advance(milliseconds(20));
    co_await until([&] { return silent.has_value(); });
    note(*silent);

    startRequest("tools/list", "{}", lost);
    (void)co_await apps_[0]->readLine();  // the one that went out
    apps_[0]->socket.close();
    co_await until([&] { return lost.has_value(); });
    note(*lost);

    setToken(" \n");
    note(co_await client_->request("tools/list", "{}"));
    cancel_->cancel();
    note(co_await client_->request("tools/list", "{}"));
  }());
  const std::vector<std::pair<ErrorKind, std::error_code>> expected = {
      {ErrorKind::dialFailed, asio::error::connection_refused},
      {ErrorKind::notConnected, {}},
      {ErrorKind::appError, {}},
      {ErrorKind::timedOut, {}},
      {ErrorKind::connectionLost, {}},
      {ErrorKind::tokenEmpty, {}},
      {ErrorKind::cancelled, {}},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace bridge
