#include "check/report.hpp"

#include <string>

#include <fmt/format.h>

#include "check/quoting.hpp"

namespace check {

void Report::warn(std::string_view finding, std::string_view advice) {
  ++warnings_;
  line("WARN", finding);
  advise(advice);
}

void Report::fail(std::string_view finding, std::string_view advice) {
  ++failures_;
  line("FAIL", finding);
  if (!advice.empty()) advise(advice);
}

void Report::problem(Severity severity, std::string_view finding, std::string_view advice) {
  if (severity == Severity::failure) return fail(finding, advice);
  warn(finding, advice);
}

void Report::advise(std::string_view advice) { line("    ", "-> " + std::string(advice)); }

void Report::summary() {
  if (failures_ > 0) {
    out_(fmt::format("{} {} found: fix the FAIL lines above, then run mcp-bridge-check again.\n", failures_,
                     failures_ == 1 ? "problem" : "problems"));
  } else if (warnings_ > 0) {
    out_(fmt::format("All steps passed, with {} {}.\n", warnings_, warnings_ == 1 ? "warning" : "warnings"));
  } else {
    out_("All steps passed.\n");
  }
}

void Report::line(std::string_view mark, std::string_view text) {
  out_(fmt::format("{} {}\n", mark, visibleLine(text)));
}

}  // namespace check
