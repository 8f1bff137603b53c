#include "transport/dial.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

namespace transport {
namespace {

template <class Option>
int bufferOf(UnixSocket& socket) {
  Option option;
  socket.get_option(option);
  return option.value();
}

// The app's socket gets larger buffers than the system's default where that is smaller
// (Darwin's 8 KiB, Linux's 208 KiB), and never smaller ones.
TEST(DialTest, TheAppSocketsBuffersAreRaisedNeverLowered) {
  constexpr int kAsked = 256 * 1024;
  asio::io_context loop;
  UnixSocket small(loop), large(loop);
  asio::local::connect_pair(small, large);
  const int sendBefore = bufferOf<asio::socket_base::send_buffer_size>(small);
  const int receiveBefore = bufferOf<asio::socket_base::receive_buffer_size>(small);
  ASSERT_LT(sendBefore, kAsked) << "nothing to raise on this system";
  raiseAppSocketBuffers(small);
  EXPECT_GT(bufferOf<asio::socket_base::send_buffer_size>(small), sendBefore);
  EXPECT_GE(bufferOf<asio::socket_base::receive_buffer_size>(small), receiveBefore);

  large.set_option(asio::socket_base::send_buffer_size(4 * kAsked));
  const int largeBefore = bufferOf<asio::socket_base::send_buffer_size>(large);
  raiseAppSocketBuffers(large);
  EXPECT_EQ(bufferOf<asio::socket_base::send_buffer_size>(large), largeBefore);
}

asio::awaitable<void> dialOnce(std::string path, DialStop& stop, int& sendBuffer) {
  auto socket = co_await dialUnix(path, stop);
  if (socket) sendBuffer = bufferOf<asio::socket_base::send_buffer_size>(*socket);
}

// A dial hands back the socket with its buffers raised.
TEST(DialTest, ADialRaisesTheBuffers) {
  char folder[] = "/tmp/mcpb-dial-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/app.sock";
  asio::io_context loop;
  asio::local::stream_protocol::acceptor acceptor(loop, asio::local::stream_protocol::endpoint(path));
  UnixSocket plain(loop), peer(loop);
  asio::local::connect_pair(plain, peer);
  DialStop stop(loop.get_executor());
  int sendBuffer = 0;
  asio::co_spawn(loop, dialOnce(path, stop, sendBuffer), asio::detached);
  loop.run();
  EXPECT_GT(sendBuffer, bufferOf<asio::socket_base::send_buffer_size>(plain));
  ::unlink(path.c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace transport
