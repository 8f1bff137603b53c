#include "check/path_form.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "check/quoting.hpp"

namespace check {

namespace {

using bridge::EnvLookup;
using bridge::trimUnicodeSpace;

// A `$NAME` or `${NAME}` in a path: where it starts, how long it is, and the name.
struct Reference {
  std::size_t at = 0;
  std::size_t length = 0;
  std::string_view name;
};

bool isNameChar(char c, bool first) {
  return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (!first && c >= '0' && c <= '9');
}

std::optional<Reference> findReference(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('$', from); at != std::string_view::npos; at = text.find('$', at + 1)) {
    const bool braced = at + 1 < text.size() && text[at + 1] == '{';
    const std::size_t start = at + (braced ? 2 : 1);
    std::size_t end = start;
    while (end < text.size() && isNameChar(text[end], end == start)) ++end;
    if (end == start) continue;
    if (braced && (end == text.size() || text[end] != '}')) continue;
    return Reference{at, end + (braced ? 1 : 0) - at, text.substr(start, end - start)};
  }
  return std::nullopt;
}

// `text` with every `$NAME` and `${NAME}` replaced by the variable's value here; nullopt
// when one of them is not set.
std::optional<std::string> expandReferences(std::string_view text, const EnvLookup& env) {
  std::string expanded;
  std::size_t done = 0;
  while (auto reference = findReference(text, done)) {
    const std::string value = env(reference->name);
    if (value.empty()) return std::nullopt;
    expanded.append(text.substr(done, reference->at - done));
    expanded += value;
    done = reference->at + reference->length;
  }
  expanded.append(text.substr(done));
  return expanded;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// A relative path counts from the folder the host starts the bridge in. The path in full
// from this folder is worth suggesting only when a file is there: otherwise it is a guess.
std::string relativePathAdvice(std::string_view name, std::string_view path) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (!ec) {
    const std::string full = (here / path).lexically_normal().string();
    if (exists(full)) return setInFull(name, full);
  }
  return fmt::format("write {} out in full, from \"/\": it counts from the folder the host starts the bridge in, "
                     "which this check cannot know",
                     name);
}

// Which white space `path` has around `trimmed`, and where: "space at the end", "spaces
// at the start and at the end", "white space at the start", ...
std::string whereWhiteSpace(std::string_view path, std::string_view trimmed) {
  const std::size_t leading = static_cast<std::size_t>(trimmed.data() - path.data());
  const std::size_t trailing = path.size() - leading - trimmed.size();
  const std::string_view removed[] = {path.substr(0, leading), path.substr(path.size() - trailing)};
  std::size_t spaces = 0;
  bool onlySpaces = true;
  for (std::string_view part : removed) {
    spaces += part.size();
    onlySpaces = onlySpaces && part.find_first_not_of(' ') == std::string_view::npos;
  }
  const std::string_view what = !onlySpaces ? "white space" : spaces == 1 ? "space" : "spaces";
  const std::string_view where = leading > 0 && trailing > 0 ? "start and at the end" : leading > 0 ? "start" : "end";
  return fmt::format("{} at the {}", what, where);
}

}  // namespace

std::string_view fileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

std::string setInFull(std::string_view name, std::string_view path) {
  return fmt::format("set {} to the path in full: {}", name, visiblyQuoted(trimUnicodeSpace(path)));
}

bool checkPathForm(Report& report, const EnvLookup& env, std::string_view name, const std::string& value,
                   PathOrigin origin) {
  const Severity unexpanded = origin == PathOrigin::hostFile ? Severity::failure : Severity::warning;
  const std::string_view path = trimUnicodeSpace(value);
  if (path.starts_with('~')) {
    const std::string home = env("HOME");
    const bool ownHome = path == "~" || path.starts_with("~/");
    report.problem(unexpanded,
                   fmt::format("{} starts with \"~\", which hosts do not expand: the bridge would look for a folder "
                               "named \"~\"",
                               name),
                   ownHome && !home.empty() ? setInFull(name, home + std::string(path.substr(1)))
                                            : fmt::format("write {} out in full, without \"~\"", name));
    return false;
  }
  if (auto reference = findReference(path, 0)) {
    const auto expanded = expandReferences(path, env);
    report.problem(unexpanded,
                   fmt::format("{} holds {}, which hosts do not expand", name,
                               path.substr(reference->at, reference->length)),
                   expanded ? setInFull(name, *expanded) : fmt::format("write {} out in full, without \"$\"", name));
    return false;
  }
  if (!path.starts_with('/')) {
    report.warn(fmt::format("{} is a relative path, which counts from the folder the host starts the bridge in, "
                            "not from this one",
                            name),
                relativePathAdvice(name, path));
  }
  return true;
}

std::optional<std::string> whitespaceAdvice(std::string_view name, const std::string& path) {
  const std::string_view trimmed = trimUnicodeSpace(path);
  if (trimmed.size() == path.size() || trimmed.empty()) return std::nullopt;
  if (exists(path) || !exists(std::string(trimmed))) return std::nullopt;
  return fmt::format("remove the {} of {}: {}", whereWhiteSpace(path, trimmed), name, visiblyQuoted(trimmed));
}

}  // namespace check
