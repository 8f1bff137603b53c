#include "check/bridge_mark.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    auto found = bridgeMarkIn(path);
    ASSERT_TRUE(found) << c.name << ": " << found.error().cause.message();
    EXPECT_EQ(found->version, c.version) << c.name;
  }
}

TEST(BridgeMark, MissingFileIsAnError) {
  testsupport::TempDir dir;
  auto found = bridgeMarkIn(dir.file("none"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().failure, MarkFailure::open);
  EXPECT_EQ(found.error().cause, std::errc::no_such_file_or_directory);
}

// A FIFO put where the program was: opened without waiting for a writer, and refused by
// what its descriptor says. Before, the open blocked until a writer came.
TEST(BridgeMark, FifoIsRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string path = dir.file("mcp-bridge");
  ASSERT_EQ(::mkfifo(path.c_str(), 0700), 0);
  auto found = bridgeMarkIn(path);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().failure, MarkFailure::notRegularFile);
}

// Only the bound is read: a 2 GiB sparse file ends the read at the bound, and says so. The
// mark past the bound is not found.
TEST(BridgeMark, ReadsNoFurtherThanTheBound) {
  testsupport::TempDir dir;
  const std::string path = dir.file("mcp-bridge");
  testsupport::writeFile(path, "\x7f" "ELF");
  ASSERT_EQ(::truncate(path.c_str(), off_t{2} << 30), 0);
  auto found = bridgeMarkIn(path, 1 << 20);
  ASSERT_TRUE(found) << found.error().cause.message();
  EXPECT_EQ(found->version, std::nullopt);
  EXPECT_TRUE(found->beyondBound);

  testsupport::writeFile(path, std::string((1 << 20) + 10, 'x') + mark("0.2.0") + std::string(1, '\0'));
  found = bridgeMarkIn(path, 1 << 20);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, std::nullopt);
  EXPECT_TRUE(found->beyondBound);
}

// The default bound is far above where a real mcp-bridge holds its mark.
TEST(BridgeMark, FindsTheMarkOfTheBuiltBridge) {
  auto found = bridgeMarkIn(MCPB_BRIDGE_PATH);
  ASSERT_TRUE(found) << found.error().cause.message();
  EXPECT_TRUE(found->version.has_value());
  EXPECT_FALSE(found->script);
}

TEST(BridgeMark, ScriptIsToldApart) {
  testsupport::TempDir dir;
  const std::string path = dir.file("mcp-bridge");
  testsupport::writeFile(path, "#!/bin/sh\nexec /nix/store/x-mcp-bridge/bin/mcp-bridge \"$@\"\n");
  auto found = bridgeMarkIn(path);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->script);
  EXPECT_EQ(found->version, std::nullopt);
}

}  // namespace
}  // namespace check
