// The forms an app may echo the token in, as common encoders write them.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

/// Which characters a JSON encoder writes as \uXXXX: those past ASCII and the controls
/// (Python's json.dumps, by default), or every one.
enum class UnicodeEscapes { beyondAscii, everyCharacter };

/// `text` (UTF-8) inside a JSON string as an encoder that also escapes `/` writes it,
/// without the quotes: each UTF-16 unit chosen by `escapes` as \uXXXX (a surrogate pair
/// past U+FFFF), in upper- or lower-case hex; `"`, `\` and `/` after a backslash.
std::string jsonEscaped(std::string_view text, UnicodeEscapes escapes, bool upperCaseHex = false);

/// `text` percent-encoded: every byte but letters, digits and `-_.~` as %XX.
std::string percentEncoded(std::string_view text, bool upperCaseHex = true);

}  // namespace testsupport
