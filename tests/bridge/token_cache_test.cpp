#include "bridge/token_cache.hpp"

#include <fstream>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace bridge {
namespace {

class TokenCacheTest : public testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("token"); }
  void setToken(const std::string& content) { std::ofstream(path_, std::ios::trunc) << content; }
  std::string authorization(TokenCache& cache) {
    auto value = cache.authorization();
    return value ? std::string(*value) : "error: " + value.error().message;
  }

  asio::io_context loop_;
  testsupport::TempDir dir_;
  std::string path_;
};

// Requests that start in one turn of the loop see the file as it was when the first of
// them read it; the next turn reads it again.
TEST_F(TokenCacheTest, ReadsTheFileOncePerTurnOfTheLoop) {
  TokenCache cache(loop_.get_executor(), path_);
  std::vector<std::string> seen;
  asio::post(loop_, [&] {
    setToken(" first \n");
    seen.push_back(authorization(cache));
    setToken("second");
    seen.push_back(authorization(cache));
    asio::post(loop_, [&] {
      seen.push_back(authorization(cache));
      setToken(" \n");
      asio::post(loop_, [&] { seen.push_back(authorization(cache)); });
    });
  });
  loop_.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer first", "Bearer first", "Bearer second", "error: Token file is empty"}));
}

// A text about to be shown loses the token the file holds now, read for it, and the one
// that requests carried before the file was replaced.
TEST_F(TokenCacheTest, HidesTheTokenOfTheFileNowAndTheOneRequestsCarried) {
  TokenCache cache(loop_.get_executor(), path_);
  std::string text = "sent tok-old, the file holds tok-new, neither tok-other";
  asio::post(loop_, [&] {
    setToken("tok-old\n");
    ASSERT_EQ(authorization(cache), "Bearer tok-old");
    asio::post(loop_, [&] {
      setToken("tok-new\n");
      cache.hideIn(text);
    });
  });
  loop_.run();
  EXPECT_EQ(text, "sent [token hidden], the file holds [token hidden], neither tok-other");
}

}  // namespace
}  // namespace bridge
