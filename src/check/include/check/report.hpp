// The check's report: one line per step behind a four-letter mark, after a problem the line
// that says what to do, and a summary.
#pragma once

#include <functional>
#include <string_view>

namespace check {

/// Receives the report as it is written, whole lines with their line feeds.
using CheckOutput = std::function<void(std::string_view text)>;

/// How bad a problem is: a warning leaves the verdict alone, a failure fails the check.
enum class Severity {
  /// The bridge works with it, perhaps not as meant.
  warning,
  /// The bridge would not work.
  failure,
};

/// Writes the report. Every line is written with its control characters escaped, so that
/// nothing it quotes (a path, the app's words) can start a line of its own.
class Report {
 public:
  /// A report written to `out`, which must outlive it.
  explicit Report(const CheckOutput& out) : out_(out) {}

  /// A step that passed: "ok   <finding>".
  void ok(std::string_view finding) { line("ok  ", finding); }
  /// A problem the bridge works with: "WARN <finding>", then the advice.
  void warn(std::string_view finding, std::string_view advice);
  /// A problem that stops the bridge: "FAIL <finding>", then the advice unless it is empty.
  void fail(std::string_view finding, std::string_view advice);
  /// warn() or fail(), as `severity` says.
  void problem(Severity severity, std::string_view finding, std::string_view advice);
  /// A step left out: "skip <finding>".
  void skip(std::string_view finding) { line("skip", finding); }
  /// What the app client logs on the way, such as a reply it could not read.
  void note(std::string_view message) { line("    ", message); }
  /// What to do: "     -> <advice>".
  void advise(std::string_view advice);

  /// The last line: how many problems, or that every step passed.
  void summary();
  /// True while no step failed.
  bool passed() const { return failures_ == 0; }

 private:
  void line(std::string_view mark, std::string_view text);

  const CheckOutput& out_;
  int failures_ = 0;
  int warnings_ = 0;
};

}  // namespace check
