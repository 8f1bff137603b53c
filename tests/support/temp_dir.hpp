// Scratch files for tests: a private directory and whole-file writes.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

/// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The directory's absolute path.
  const std::string& path() const { return path_; }
  /// The path of `name` inside the directory.
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// Writes `content` to `path`, replacing the file.
void writeFile(const std::string& path, std::string_view content);

}  // namespace testsupport
