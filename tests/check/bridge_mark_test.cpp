#include "check/bridge_mark.hpp"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.hpp"

namespace check {
namespace {

// The mark as the bridge's file holds it; built here from parts, so that this test's own
// file holds no mark.
std::string mark(std::string_view version) { return std::string(1, '@') + "(#)mcp-bridge " + std::string(version); }

struct MarkCase {
  std::string name;
  std::string content;
  std::optional<std::string> version;
};

// The file is read in chunks of 1 MiB: a mark across the end of one is found too.
TEST(BridgeMark, FindsTheVersionWhereverTheMarkIs) {
  constexpr std::size_t kChunk = 1 << 20;
  const std::string nul(1, '\0');
  const MarkCase cases[] = {
      {"AtTheStart", mark("0.2.0") + nul + "rest", "0.2.0"},
      {"AmongBinaryBytes", std::string(100, '\x7f') + nul + mark("1.10.3-rc1") + nul, "1.10.3-rc1"},
      {"AcrossAChunksEnd", std::string(kChunk - 7, 'x') + mark("0.2.0") + nul, "0.2.0"},
      {"AtAChunksEnd", std::string(kChunk - 1, 'x') + mark("0.2.0") + nul, "0.2.0"},
      {"VersionAcrossAChunksEnd", std::string(kChunk - 17, 'x') + mark("0.2.0") + nul, "0.2.0"},
      {"InTheSecondChunk", std::string(kChunk + 3, 'x') + mark("9") + nul, "9"},
      {"FirstValidMarkCounts", mark("") + nul + mark("bad version") + nul + mark("2.0") + nul, "2.0"},
      {"WithoutItsFirstCharacter", "(#)mcp-bridge 0.2.0" + nul, std::nullopt},
      {"WithoutAnEnd", mark("0.2.0"), std::nullopt},
      {"VersionTooLong", mark(std::string(40, '1')) + nul, std::nullopt},
      {"Empty", "", std::nullopt},
  };
  testsupport::TempDir dir;
  for (const MarkCase& c : cases) {
    const std::string path = dir.file("program");
    testsupport::writeFile(path, c.content);
    auto version = bridgeVersionIn(path);
    ASSERT_TRUE(version) << c.name << ": " << version.error().message();
    EXPECT_EQ(*version, c.version) << c.name;
  }
}

TEST(BridgeMark, MissingFileIsAnError) {
  testsupport::TempDir dir;
  auto version = bridgeVersionIn(dir.file("none"));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace check
