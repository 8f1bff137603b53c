#include "transport/loop_event.hpp"

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace transport {
namespace {

asio::awaitable<void> waitAndCount(LoopEvent& event, int& woken) {
  co_await event.wait();
  ++woken;
}

asio::awaitable<void> waitOpenAndCount(Gate& gate, int& passed) {
  while (!gate.isOpen()) co_await gate.waitOpen();
  ++passed;
}

// One notify wakes every waiter (the gate has a reader and standard input waiting on it),
// and a notify that finds nobody waiting is kept for the next wait.
TEST(LoopEventTest, NotifyWakesEveryWaiterOrTheNextWait) {
  asio::io_context loop;
  LoopEvent event(loop.get_executor());
  int woken = 0;
  for (int i = 0; i < 3; ++i) asio::co_spawn(loop, waitAndCount(event, woken), asio::detached);
  loop.poll();
  EXPECT_EQ(woken, 0);
  event.notify();
  loop.poll();
  EXPECT_EQ(woken, 3);

  event.notify();
  asio::co_spawn(loop, waitAndCount(event, woken), asio::detached);
  loop.restart();  // it ran out of work
  loop.poll();
  EXPECT_EQ(woken, 4);
}

TEST(LoopEventTest, AThreadNotifiesThroughTheLoop) {
  asio::io_context loop;
  auto event = std::make_shared<LoopEvent>(loop.get_executor());
  int woken = 0;
  asio::co_spawn(loop, waitAndCount(*event, woken), asio::detached);
  loop.poll();
  std::thread([weak = std::weak_ptr<LoopEvent>(event), executor = loop.get_executor()] {
    LoopEvent::notifyFrom(weak, executor);
  }).join();
  loop.run();
  EXPECT_EQ(woken, 1);
}

TEST(GateTest, WaitersPassOnlyOnceItOpens) {
  asio::io_context loop;
  Gate gate(loop.get_executor());
  int passed = 0;
  gate.close();
  for (int i = 0; i < 2; ++i) asio::co_spawn(loop, waitOpenAndCount(gate, passed), asio::detached);
  loop.poll();
  gate.wakeAll();  // still closed: they wait on
  loop.poll();
  EXPECT_EQ(passed, 0);
  gate.open();
  loop.poll();
  EXPECT_EQ(passed, 2);
}

}  // namespace
}  // namespace transport
