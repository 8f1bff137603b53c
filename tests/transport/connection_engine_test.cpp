#include "transport/connection_engine.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "transport/error.hpp"
#include "transport/loop_event.hpp"

namespace transport {

std::ostream& operator<<(std::ostream& os, const ConnectionAction& a) {
  static const char* const kinds[] = {"send",         "waitToWrite", "waitForRequests", "read", "waitToRead",
                                      "waitForGate", "deliverLines", "yield",          "fail", "done"};
  os << "{ " << kinds[static_cast<int>(a.kind)];
  if (a.kind == ConnectionAction::Kind::send) os << " \"" << a.bytes << "\"";
  if (a.kind == ConnectionAction::Kind::fail) {
    os << (a.side == ConnectionSide::write ? " write: " : " read: ") << a.error.message();
  }
  return os << " }";
}

namespace {

using Kind = ConnectionAction::Kind;

// Lines of at most 8 bytes, read 16 bytes at a time at least.
constexpr LinePolicy kShortLines{8, false, false, 16};

const std::error_code kReset = std::make_error_code(std::errc::connection_reset);
const std::error_code kAborted = std::make_error_code(std::errc::operation_canceled);

ConnectionAction is(Kind kind) { return ConnectionAction{kind}; }
ConnectionAction sends(std::string_view bytes) { return ConnectionAction{Kind::send, bytes}; }
ConnectionAction fails(ConnectionSide side, std::error_code error) { return ConnectionAction{Kind::fail, {}, side, error}; }

/// An engine and its gate; the io_context only gives the gate an executor and never runs.
struct Connection {
  asio::io_context io;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>(io.get_executor());
  ConnectionEngine engine{kShortLines, gate};
  std::vector<std::string> delivered;  // every line handed over, in order
};

/// One event and what the engine must answer to it (none: the event asks for no action).
struct Step {
  std::string event;
  std::function<std::optional<ConnectionAction>(Connection&)> apply;
  std::optional<ConnectionAction> expected;
};

// ---- Events ----

/// A request line is queued; the writer is woken only when it sleeps.
Step queue(std::string line, bool wakes) {
  return {"queue " + line,
          [=](Connection& c) -> std::optional<ConnectionAction> {
            c.engine.outbox().append(line);
            EXPECT_EQ(c.engine.wakeWriter(), wakes);
            return std::nullopt;
          },
          std::nullopt};
}
Step nextWrite(ConnectionAction expected) {
  return {"nextWrite", [](Connection& c) { return c.engine.nextWrite(); }, expected};
}
Step wrote(std::size_t n, ConnectionAction expected) {
  return {"wrote " + std::to_string(n), [=](Connection& c) { return c.engine.written(n); }, expected};
}
Step writeBlocks(ConnectionAction expected) {
  return {"write would block", [](Connection& c) { return c.engine.writeWouldBlock(); }, expected};
}
Step writable(ConnectionAction expected) {
  return {"writable", [](Connection& c) { return c.engine.writable(); }, expected};
}
Step writeFails(std::error_code error, ConnectionAction expected) {
  return {"write fails: " + error.message(), [=](Connection& c) { return c.engine.writeFailed(error); }, expected};
}
Step woken(ConnectionAction expected) {
  return {"woken", [](Connection& c) { return c.engine.woken(); }, expected};
}
Step nextRead(ConnectionAction expected) {
  return {"nextRead", [](Connection& c) { return c.engine.nextRead(); }, expected};
}
/// The socket gives `bytes` (no more than the room offered).
Step reads(std::string bytes, ConnectionAction expected) {
  return {"reads \"" + bytes + "\"",
          [=](Connection& c) {
            const std::span<char> room = c.engine.readRoom();
            EXPECT_GE(room.size(), bytes.size());
            std::memcpy(room.data(), bytes.data(), bytes.size());
            return c.engine.bytesRead(bytes.size());
          },
          expected};
}
/// Every complete line is handed over: these ones.
Step delivers(std::vector<std::string> lines, ConnectionAction expected) {
  return {"delivers " + std::to_string(lines.size()) + " lines",
          [=](Connection& c) {
            std::vector<std::string> got;
            while (const auto line = c.engine.nextLine()) got.emplace_back(*line);
            EXPECT_EQ(got, lines);
            return c.engine.linesDelivered();
          },
          expected};
}
Step readBlocks(ConnectionAction expected) {
  return {"read would block", [](Connection& c) { return c.engine.readWouldBlock(); }, expected};
}
Step readable(ConnectionAction expected) {
  return {"readable", [](Connection& c) { return c.engine.readable(); }, expected};
}
Step readFails(std::error_code error, ConnectionAction expected) {
  return {"read fails: " + error.message(), [=](Connection& c) { return c.engine.readFailed(error); }, expected};
}
Step yielded(ConnectionAction expected) {
  return {"yielded", [](Connection& c) { return c.engine.yielded(); }, expected};
}
Step gateCloses() {
  return {"gate closes",
          [](Connection& c) -> std::optional<ConnectionAction> {
            c.gate->close();
            return std::nullopt;
          },
          std::nullopt};
}
/// The gate opens (or, `open` false, its waiters are woken while it stays closed).
Step gateWakes(bool open, ConnectionAction expected) {
  return {open ? "gate opens" : "gate wakes its waiters",
          [=](Connection& c) {
            if (open) c.gate->open();
            return c.engine.gateOpened();
          },
          expected};
}
Step closes() {
  return {"connection closes",
          [](Connection& c) -> std::optional<ConnectionAction> {
            c.engine.close();
            EXPECT_TRUE(c.engine.outbox().empty());
            return std::nullopt;
          },
          std::nullopt};
}

/// The same read of one line `n` times in a row, each read handed over before the next; the
/// last answer is `last`, every other one a read.
std::vector<Step> readsInARow(int n, ConnectionAction last) {
  std::vector<Step> steps;
  for (int i = 1; i <= n; ++i) {
    steps.push_back(reads("x\n", is(Kind::deliverLines)));
    steps.push_back(delivers({"x"}, i == n ? last : is(Kind::read)));
  }
  return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void run(const std::vector<Step>& script) {
  Connection c;
  for (std::size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ": " + script[i].event);
    ASSERT_EQ(script[i].apply(c), script[i].expected);
  }
}

struct Script {
  std::string name;
  std::vector<Step> steps;
};

std::string scriptName(const testing::TestParamInfo<Script>& script) { return script.param.name; }

class ConnectionEngineScript : public testing::TestWithParam<Script> {};

TEST_P(ConnectionEngineScript, AnswersEachEvent) { run(GetParam().steps); }

// ---- The writer ----

INSTANTIATE_TEST_SUITE_P(
    Writer, ConnectionEngineScript,
    testing::Values(
        // Everything queued goes out with one send, and what comes meanwhile with the next.
        Script{"OneSendForEverythingQueued",
               {nextWrite(is(Kind::waitForRequests)), queue("a\n", true), queue("b\n", false), woken(sends("a\nb\n")),
                queue("c\n", false), wrote(4, sends("c\n")), wrote(2, is(Kind::waitForRequests)),
                queue("d\n", true), woken(sends("d\n"))}},
        // A partial send leaves the rest in front; a full socket is waited for, not spun on.
        Script{"PartialSendsAndWouldBlock",
               {queue("hello\n", false), nextWrite(sends("hello\n")), wrote(2, sends("llo\n")),
                writeBlocks(is(Kind::waitToWrite)), writable(sends("llo\n")), writeBlocks(is(Kind::waitToWrite)),
                queue("x\n", false), writable(sends("llo\nx\n")), wrote(6, is(Kind::waitForRequests))}},
        Script{"SendFails",
               {queue("a\n", false), nextWrite(sends("a\n")), writeFails(kReset, fails(ConnectionSide::write, kReset))}},
        Script{"WaitToWriteFails",
               {queue("a\n", false), nextWrite(sends("a\n")), writeBlocks(is(Kind::waitToWrite)),
                writeFails(kReset, fails(ConnectionSide::write, kReset))}},
        // Closed while the writer waits, it ends quietly whichever way its wait ends, and
        // nothing queued is left to send.
        Script{"ClosedWhileWaitingToWriteAborts",
               {queue("a\n", false), nextWrite(sends("a\n")), writeBlocks(is(Kind::waitToWrite)), closes(),
                writeFails(kAborted, is(Kind::done))}},
        Script{"ClosedWhileWaitingToWriteWakes",
               {queue("a\n", false), nextWrite(sends("a\n")), writeBlocks(is(Kind::waitToWrite)), closes(),
                writable(is(Kind::done))}},
        Script{"ClosedWhileAsleep", {nextWrite(is(Kind::waitForRequests)), closes(), woken(is(Kind::done))}}),
    scriptName);

// ---- The reader ----

INSTANTIATE_TEST_SUITE_P(
    Reader, ConnectionEngineScript,
    testing::Values(
        // Lines cut across reads and waits come out whole, each read's before the next read.
        Script{"LinesAcrossReadsAndWaits",
               {nextRead(is(Kind::read)), reads("{a}\n{b", is(Kind::deliverLines)), delivers({"{a}"}, is(Kind::read)),
                readBlocks(is(Kind::waitToRead)), readable(is(Kind::read)), reads("}\n\n", is(Kind::deliverLines)),
                delivers({"{b}", ""}, is(Kind::read))}},
        // The gate is looked at before every read: a read's lines are still handed over, and
        // a wake-up that finds it closed waits again.
        Script{"GateClosedDuringReads",
               {nextRead(is(Kind::read)), reads("a\nb\n", is(Kind::deliverLines)), gateCloses(),
                delivers({"a", "b"}, is(Kind::waitForGate)), gateWakes(false, is(Kind::waitForGate)),
                gateWakes(true, is(Kind::read)), reads("c\n", is(Kind::deliverLines)), delivers({"c"}, is(Kind::read))}},
        Script{"GateClosedAtTheStart", {gateCloses(), nextRead(is(Kind::waitForGate)), gateWakes(true, is(Kind::read))}},
        // Lines before the long one are handed over; then the connection fails, even before
        // the long line's line feed has come.
        Script{"LineOverTheLimitFails",
               {nextRead(is(Kind::read)), reads("ok\n012345678", is(Kind::deliverLines)),
                delivers({"ok"}, fails(ConnectionSide::read, make_error_code(Errc::lineTooLong)))}},
        Script{"LineAtTheLimitPasses",
               {nextRead(is(Kind::read)), reads("01234567\n", is(Kind::deliverLines)),
                delivers({"01234567"}, is(Kind::read))}},
        Script{"EndOfStreamFails",
               {nextRead(is(Kind::read)), reads("half", is(Kind::deliverLines)), delivers({}, is(Kind::read)),
                readFails(asio::error::eof, fails(ConnectionSide::read, asio::error::eof))}},
        // A closed connection's reader still reports its wait's error: the calls that wait on
        // that connection fail with it.
        Script{"ClosedWhileWaitingToRead",
               {nextRead(is(Kind::read)), readBlocks(is(Kind::waitToRead)), closes(),
                readFails(kAborted, fails(ConnectionSide::read, kAborted))}},
        // Other tasks run after every 16 reads in a row; any wait starts the count again.
        Script{"YieldsAfterSixteenReadsInARow",
               std::vector{nextRead(is(Kind::read))} + readsInARow(16, is(Kind::yield)) +
                   std::vector{yielded(is(Kind::read))} + readsInARow(16, is(Kind::yield))},
        Script{"WaitingToReadStartsTheCountAgain",
               std::vector{nextRead(is(Kind::read))} + readsInARow(15, is(Kind::read)) +
                   std::vector{readBlocks(is(Kind::waitToRead)), readable(is(Kind::read))} +
                   readsInARow(16, is(Kind::yield))},
        Script{"WaitingForTheGateStartsTheCountAgain",
               std::vector{nextRead(is(Kind::read))} + readsInARow(14, is(Kind::read)) +
                   std::vector{reads("x\n", is(Kind::deliverLines)), gateCloses(),
                               delivers({"x"}, is(Kind::waitForGate)), gateWakes(true, is(Kind::read))} +
                   readsInARow(16, is(Kind::yield))}),
    scriptName);

// Before the reader waits, a buffer grown for a long line goes back, but never with bytes of
// a line still in it.
TEST(ConnectionEngineTest, WaitingGivesBackAGrownBufferButKeepsAPartialLine) {
  Connection c;
  constexpr LinePolicy kLongLines{64 * 1024, false, false, 16};
  ConnectionEngine engine(kLongLines, c.gate);
  const std::string longLine(8 * 1024, 'x');
  auto feed = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const std::span<char> room = engine.readRoom();
      const std::size_t n = std::min(room.size(), bytes.size());
      std::memcpy(room.data(), bytes.data(), n);
      EXPECT_EQ(engine.bytesRead(n), is(Kind::deliverLines));
      bytes.remove_prefix(n);
    }
  };

  feed(longLine);  // no line feed yet
  EXPECT_EQ(engine.nextLine(), std::nullopt);
  EXPECT_EQ(engine.readWouldBlock(), is(Kind::waitToRead));
  EXPECT_GT(engine.replies().capacity(), kLongLines.readChunk);
  feed("\n");
  EXPECT_EQ(engine.nextLine(), std::optional<std::string_view>(longLine));
  EXPECT_EQ(engine.nextLine(), std::nullopt);

  EXPECT_EQ(engine.readWouldBlock(), is(Kind::waitToRead));
  EXPECT_EQ(engine.replies().capacity(), 0U);
  feed(longLine + "\n");
  EXPECT_EQ(engine.nextLine(), std::optional<std::string_view>(longLine));
  EXPECT_EQ(engine.nextLine(), std::nullopt);
  c.gate->close();
  EXPECT_EQ(engine.nextRead(), is(Kind::waitForGate));
  EXPECT_EQ(engine.replies().capacity(), 0U);
}

}  // namespace
}  // namespace transport
