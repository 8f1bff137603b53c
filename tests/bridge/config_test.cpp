#include "bridge/config.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

namespace bridge {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcpb-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST_F(ConfigTest, LoadsBothVariablesVerbatim) {
  std::string token = writeFile("token", "  secret value \r\n");
  auto config = loadConfigFromEnv(envOf({{"VELMARIN_SOCKET_PATH", " /s p "}, {"VELMARIN_TOKEN_PATH", token}}));
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->socketPath, " /s p ");  // used verbatim
  EXPECT_EQ(config->tokenPath, token);
  EXPECT_EQ(readTokenFile(config->tokenPath).value(), "secret value");
}

TEST_F(ConfigTest, ReportsTheFirstMissingThing) {
  std::string token = writeFile("token", "t");
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
    ErrorKind kind = ErrorKind::variableMissing;
  };
  const Case cases[] = {
      {{}, "VELMARIN_SOCKET_PATH environment variable is required"},
      {{{"VELMARIN_TOKEN_PATH", token}}, "VELMARIN_SOCKET_PATH environment variable is required"},
      {{{"VELMARIN_SOCKET_PATH", ""}, {"VELMARIN_TOKEN_PATH", token}}, "VELMARIN_SOCKET_PATH environment variable is required"},
      {{{"VELMARIN_SOCKET_PATH", "/s"}}, "VELMARIN_TOKEN_PATH environment variable is required"},
      {{{"VELMARIN_SOCKET_PATH", "/s"}, {"VELMARIN_TOKEN_PATH", "rel/missing"}}, "Token file not found: rel/missing",
       ErrorKind::tokenMissing},
  };
  for (const Case& c : cases) {
    auto config = loadConfigFromEnv(envOf(c.env));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message, c.error);
    EXPECT_EQ(config.error().kind, c.kind) << c.error;
  }
}

TEST_F(ConfigTest, TokenFileTrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string content;
    std::string token;
  };
  const Case cases[] = {
      {"tok\n", "tok"},
      {"tok\r\n", "tok"},
      {"\xC2\xA0tok", "tok"},                                     // no-break space
      {"\t\v\f tok \xE2\x80\xA8\xE3\x80\x80\xC2\x85", "tok"},      // U+2028, U+3000, U+0085
      {"\xE2\x80\x8Atok\xE2\x81\x9F", "tok"},                     // U+200A, U+205F
      {"a b\nc", "a b\nc"},                                       // inner blanks stay
      {"\xEF\xBB\xBFtok", "\xEF\xBB\xBFtok"},                     // a byte-order mark is not white space
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},                     // nor is U+200B ZERO WIDTH SPACE
  };
  for (const Case& c : cases) {
    auto token = readTokenFile(writeFile("token", c.content));
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(*token, c.token);
  }
}

// The errno of opening `path` as the bridge opens the token file; 0 when it opens.
int openErrno(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Each system's errors, whichever system runs the test: the kind decides the set-up
// check's advice. A socket is refused with ENXIO on Linux and EOPNOTSUPP on macOS.
TEST(TokenFileErrorKindTest, EachErrnoHasItsKind) {
  const std::pair<int, ErrorKind> rows[] = {
      {ENOENT, ErrorKind::tokenMissing},         {EISDIR, ErrorKind::tokenNotRegularFile},
      {ENXIO, ErrorKind::tokenNotRegularFile},   {EOPNOTSUPP, ErrorKind::tokenNotRegularFile},
      {EACCES, ErrorKind::tokenUnreadable},      {EPERM, ErrorKind::tokenUnreadable},
      {ENOTDIR, ErrorKind::tokenUnreadable},     {ELOOP, ErrorKind::tokenUnreadable},
  };
  for (const auto& [err, kind] : rows) EXPECT_EQ(tokenFileErrorKind(err), kind) << std::strerror(err);
}

TEST_F(ConfigTest, TokenFileFailures) {
  auto empty = readTokenFile(writeFile("blank", " \t\r\n\xC2\xA0"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Token file is empty");
  EXPECT_EQ(empty.error().kind, ErrorKind::tokenEmpty);

  auto missing = readTokenFile((dir_ / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Token file not found: " + (dir_ / "nope").string());
  EXPECT_EQ(missing.error().kind, ErrorKind::tokenMissing);

  // A directory is not "not found": the system's error is reported with the path.
  auto directory = readTokenFile(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().message.find(dir_.string()), std::string::npos) << directory.error().message;
  EXPECT_EQ(directory.error().message.find("Token file not found"), std::string::npos);
}

// Only a regular file of at most 64 KiB is read, so nothing at the path can block the
// bridge's loop or fill its memory; a link to a regular file is fine. The kind of each
// failure is what the set-up check chooses its advice by.
TEST_F(ConfigTest, TokenFileMustBeASmallRegularFile) {
  const auto bindSocket = [&](const std::string& name) {
    const std::string path = (dir_ / name).string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    return path;
  };
  // The system's own error for opening a socket (ENXIO on Linux, EOPNOTSUPP on macOS).
  const int socketErrno = openErrno(bindSocket("probe"));
  struct Case {
    std::string name;
    std::function<std::string()> makePath;
    std::function<std::string(const std::string& path)> expected;  // the token, or the error text
    std::optional<ErrorKind> kind;                                  // of the error
    std::error_code cause = {};
  };
  const auto token = [](std::string text) { return [text](const std::string&) { return text; }; };
  const auto notRegular = [](const std::string& path) { return "Token file " + path + " is not a regular file"; };
  const Case cases[] = {
      {"fifo",
       [&] {
         std::string path = (dir_ / "fifo").string();
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
         return path;
       },
       notRegular, ErrorKind::tokenNotRegularFile},
      {"character device", [] { return std::string("/dev/zero"); }, notRegular, ErrorKind::tokenNotRegularFile},
      {"link to a device",
       [&] {
         fs::create_symlink("/dev/zero", dir_ / "zero-link");
         return (dir_ / "zero-link").string();
       },
       notRegular, ErrorKind::tokenNotRegularFile},
      {"directory", [&] { return dir_.string(); },
       [](const std::string& path) { return "read " + path + ": " + std::strerror(EISDIR); },
       ErrorKind::tokenNotRegularFile, std::make_error_code(std::errc::is_a_directory)},
      {"socket", [&] { return bindSocket("sock"); },
       [&](const std::string& path) { return "open " + path + ": " + std::strerror(socketErrno); },
       ErrorKind::tokenNotRegularFile, std::error_code(socketErrno, std::generic_category())},
      {"one byte over the limit", [&] { return writeFile("big", std::string(65537, 'a')); },
       [](const std::string& path) { return "Token file " + path + " is larger than 65536 bytes"; },
       ErrorKind::tokenTooLarge},
      {"at the limit", [&] { return writeFile("limit", std::string(65535, 'a') + "\n"); },
       token(std::string(65535, 'a')), std::nullopt},
      {"link to a regular file",
       [&] {
         fs::create_symlink(writeFile("target", "linked-token\n"), dir_ / "link");
         return (dir_ / "link").string();
       },
       token("linked-token"), std::nullopt},
      {"dangling link",
       [&] {
         fs::create_symlink(dir_ / "gone", dir_ / "dangling");
         return (dir_ / "dangling").string();
       },
       [](const std::string& path) { return "Token file not found: " + path; }, ErrorKind::tokenMissing,
       std::make_error_code(std::errc::no_such_file_or_directory)},
      // A request line carries UTF-8 text only: any other byte would reach the app changed.
      // The offset counts from the file's first byte; the bytes are never shown.
      {"not UTF-8", [&] { return writeFile("latin1", "\n caf\xE9-token\n"); },
       [](const std::string& path) {
         return "Token file " + path + " is not UTF-8 text: the byte at offset 5 is not valid UTF-8";
       },
       ErrorKind::tokenNotText},
      {"a UTF-16 surrogate", [&] { return writeFile("surrogate", "tok\xED\xA0\x80" "en"); },
       [](const std::string& path) {
         return "Token file " + path + " is not UTF-8 text: the byte at offset 3 is not valid UTF-8";
       },
       ErrorKind::tokenNotText},
      {"a character cut short", [&] { return writeFile("cut", "token\xE2\x82\n"); },
       [](const std::string& path) {
         return "Token file " + path + " is not UTF-8 text: the byte at offset 5 is not valid UTF-8";
       },
       ErrorKind::tokenNotText},
      // Characters of every plane, and controls, which a JSON string carries as they are.
      {"UTF-8 and controls", [&] { return writeFile("utf8", "caf\xC3\xA9\x01\x7F\xF0\x9F\x98\x80\n"); },
       token("caf\xC3\xA9\x01\x7F\xF0\x9F\x98\x80"), std::nullopt},
      {"folder on the way is a file", [&] { return writeFile("plain", "x") + "/token"; },
       [](const std::string& path) { return "open " + path + ": " + std::strerror(ENOTDIR); },
       ErrorKind::tokenUnreadable, std::make_error_code(std::errc::not_a_directory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.makePath();
    auto read = readTokenFile(path);
    EXPECT_EQ(read ? *read : read.error().message, c.expected(path));
    if (!read && c.kind) {
      EXPECT_EQ(read.error().kind, *c.kind);
      EXPECT_EQ(read.error().cause, c.cause);
    }
    EXPECT_EQ(read.has_value(), !c.kind.has_value());
  }
}

}  // namespace
}  // namespace bridge
