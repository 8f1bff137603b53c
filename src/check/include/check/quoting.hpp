// How the check prints texts it did not write itself (paths, values of variables, messages
// from the app): so that a reader sees every character there is, and no text can forge a
// line of the report.
#pragma once

#include <string>
#include <string_view>

namespace check {

/// `text` in double quotes, every character that cannot be seen made visible: `"` and `\`
/// escaped with a backslash; control characters as `\n`, `\r`, `\t` or `\u00xx`; invisible
/// and white-space characters other than the plain space (U+00A0, U+200B, U+FEFF, ...) as
/// `\uxxxx` or `\U000xxxxx`; bytes that are not UTF-8 as `\xNN`. A leading or trailing space
/// shows against the quotes.
std::string visiblyQuoted(std::string_view text);

/// `text` as one word for a POSIX shell, ready to paste: in single quotes when every
/// character shows (a `'` written as `'\''`), otherwise as `$'...'` with the characters that
/// do not show as `\xNN` bytes, which bash and zsh read back into the same bytes.
std::string shellWord(std::string_view text);

/// `text` escaped as the bridge's log lines are (bridge::logEscapeAt): C0 controls, DEL, C1
/// controls, U+2028, U+2029 and the bidirectional controls; everything else as it is.
std::string visibleLine(std::string_view text);

}  // namespace check
