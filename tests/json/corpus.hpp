// The JSONTestSuite parsing corpus, read from the shared folder beside the repository.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace json::testing {

struct CorpusFile {
  std::string name;
  std::string text;
};

/// The folder of the parsing corpus; empty when it is not there.
inline std::filesystem::path corpusDir() {
  const std::filesystem::path dir = std::filesystem::path(MCPB_JSONTESTSUITE_DIR) / "test_parsing";
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

/// Every corpus file whose name starts with `prefix`, sorted by name.
inline std::vector<CorpusFile> loadCorpus(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<CorpusFile> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.push_back({std::move(name), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return files;
}

}  // namespace json::testing
