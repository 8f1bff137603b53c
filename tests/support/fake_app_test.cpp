#include "fake_app.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace testsupport {
namespace {

// A client in the test's own process, as a unit test of the bridge's client would have.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool write(std::string_view bytes) { return ::write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
  // Whether the end of the stream arrives within `timeout`.
  bool seesEnd(Duration timeout = kWait) {
    char c;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd_, &c, 1) == 0;
  }
  // The bytes that can be read within `timeout`.
  std::string readSome(Duration timeout = kWait) {
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    ssize_t n = ::read(fd_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string request(std::string_view id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":")" + std::string(method) +
         R"(","params":{"traceId":"t","authorization":"Bearer x","payload":{"a":[1]}}})";
}

class FakeAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  TempDir dir;
  FakeApp app{dir.file("app.sock")};
};

TEST_F(FakeAppTest, RecordsLinesByConnectionAndRepliesOnTheRequestsOwn) {
  Client first(app.socketPath()), second(app.socketPath());
  ASSERT_TRUE(first.connected() && second.connected());
  ASSERT_TRUE(app.waitConnections(2));
  ASSERT_TRUE(first.write(request("a", "tools/call") + "\nnot a request\n"));
  ASSERT_TRUE(app.waitForLine(1));
  ASSERT_TRUE(second.write(request("b", "bridge.ping") + "\n"));
  ASSERT_TRUE(app.waitForLine(2));

  auto lines = app.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].conn, 1);
  ASSERT_TRUE(lines[0].request);
  EXPECT_EQ(lines[0].request->method, "tools/call");
  EXPECT_EQ(lines[0].request->payload, R"({"a":[1]})");
  EXPECT_EQ(lines[1].line, "not a request");
  EXPECT_FALSE(lines[1].request);
  EXPECT_EQ(lines[2].conn, 2);

  // Scripted replies follow the request's connection; auto-replies answer on the line's own.
  ASSERT_TRUE(app.send("a", "to a\n"));
  EXPECT_EQ(first.readSome(), "to a\n");
  app.autoReplyByMethod();
  ASSERT_TRUE(second.write(request("c", "bridge.ping") + "\n"));
  EXPECT_EQ(second.readSome(), resultReply("c", "{}"));
}

TEST_F(FakeAppTest, SeesTheClientCloseAfterEitherHalfIsShut) {
  Client reader(app.socketPath());
  ASSERT_TRUE(app.waitConnections(1));
  app.closeNewest();
  EXPECT_TRUE(reader.seesEnd());
  EXPECT_FALSE(app.waitConnectionClosed(1, Duration(0)));
  reader.close();
  EXPECT_TRUE(app.waitConnectionClosed(1));
  EXPECT_FALSE(app.send("", "x"));  // no open connection left

  if (!FakeApp::canShutReading()) GTEST_SKIP() << "this system cannot fail writes by shutting the reading side";
  Client writer(app.socketPath());
  ASSERT_TRUE(app.waitConnections(2));
  app.shutReadNewest();
  bool wrote = writer.write("lost\n");
  int error = errno;
  EXPECT_FALSE(wrote);
  EXPECT_EQ(error, EPIPE);
  EXPECT_FALSE(app.waitConnectionClosed(2, Duration(0)));
  writer.close();
  EXPECT_TRUE(app.waitConnectionClosed(2));
  EXPECT_EQ(app.lineCount(), 0u);
}

TEST_F(FakeAppTest, DialsFailWhileStoppedAndSucceedAfterARestart) {
  app.stopListening();
  EXPECT_FALSE(Client(app.socketPath()).connected());
  app.restartListening();
  Client again(app.socketPath());
  ASSERT_TRUE(again.connected());
  EXPECT_TRUE(app.waitConnections(1));
  ASSERT_TRUE(again.write(request("z", "tools/list") + "\n"));
  EXPECT_EQ(app.waitForRequest(0)->id, "z");
}

// Each answer carries how many lines the app had read when it gave it: one at a time, the
// app reads the next line only once the last request is answered.
TEST_F(FakeAppTest, OneAtATimeReadsTheNextLineOnlyAfterAnsweringTheLast) {
  app.setReadMode(ReadMode::oneAtATime);
  app.setWorkTime([](const AppRequest& r) { return r.id == "a" ? kUntilReleased : Duration(0); });
  app.setAutoReply([this](const AppRequest& r) -> std::optional<std::string> {
    return r.id + ":" + std::to_string(app.lineCount()) + "\n";
  });
  Client client(app.socketPath());
  ASSERT_TRUE(client.write(request("a", "tools/call") + "\n" + request("b", "tools/call") + "\n" +
                           request("c", "bridge.ping") + "\n"));
  ASSERT_TRUE(app.waitForLine(0));
  ASSERT_TRUE(app.release());
  std::string answers;
  while (answers.size() < 12) {
    std::string more = client.readSome();
    if (more.empty()) break;
    answers += more;
  }
  EXPECT_EQ(answers, "a:1\nb:2\nc:3\n");
  EXPECT_FALSE(app.release());  // nothing is held any more
}

// Eagerly, the app works on every request at once: a quick one overtakes a slow one.
TEST_F(FakeAppTest, WorkTimeDelaysOnlyItsOwnAnswer) {
  app.setWorkTime([](const AppRequest& r) { return r.id == "slow" ? Duration(30) : Duration(0); });
  app.autoReplyByMethod();
  Client client(app.socketPath());
  ASSERT_TRUE(client.write(request("slow", "bridge.ping") + "\n" + request("quick", "bridge.ping") + "\n"));
  std::string answers;
  while (answers.size() < resultReply("slow", "{}").size() + resultReply("quick", "{}").size()) {
    std::string more = client.readSome();
    if (more.empty()) break;
    answers += more;
  }
  EXPECT_EQ(answers, resultReply("quick", "{}") + resultReply("slow", "{}"));
}

TEST_F(FakeAppTest, AHungAppReadsNothingButSeesTheClose) {
  app.setReadMode(ReadMode::never);
  app.autoReplyByMethod();
  Client client(app.socketPath());
  ASSERT_TRUE(client.write(request("a", "bridge.ping") + "\n"));
  ASSERT_TRUE(app.waitConnections(1));
  client.close();
  EXPECT_TRUE(app.waitConnectionClosed(1));
  EXPECT_EQ(app.lineCount(), 0u);
}

}  // namespace
}  // namespace testsupport
