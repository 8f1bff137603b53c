#include "bridge/token_traces.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "json/writer.hpp"
#include "token_forms.hpp"

namespace bridge {
namespace {

using testsupport::jsonEscaped;
using testsupport::percentEncoded;
using testsupport::UnicodeEscapes;

struct HideCase {
  std::string name;
  std::vector<std::string> remembered;  // oldest first
  std::string text;
  std::string shown;  // "#" stands for the marker
  std::string current = {};  // the token the file holds now, whose pieces are hidden too
};

std::string withMarkers(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '#') {
      out += kHiddenToken;
    } else {
      out += c;
    }
  }
  return out;
}

TEST(TokenTraces, HidesEveryRememberedTokenAndNothingElse) {
  const std::string nul("to\0k", 4);
  const HideCase cases[] = {
      {"Alone", {"tok-1"}, "tok-1", "#"},
      {"AtStartMiddleAndEnd", {"tok-1"}, "tok-1 bad tok-1, was tok-1", "# bad #, was #"},
      {"SideBySideGiveTwoMarkers", {"tok-1"}, "tok-1tok-1", "##"},
      {"OverlappingGiveOneMarker", {"aXa"}, "<aXaXa>", "<#>"},
      {"Absent", {"tok-1"}, "tok-2 tok- ok-1", "tok-2 tok- ok-1"},
      {"TextShorterThanTheToken", {"tok-1"}, "tok", "tok"},
      {"EmptyText", {"tok-1"}, "", ""},
      {"NothingRemembered", {}, "tok-1", "tok-1"},
      {"EveryByteCounts", {nul + "\xFF"}, "a" + nul + "\xFF" + nul + "b", "a#" + nul + "b"},
      // A token replaced on disk: the ones requests carried before are found as well.
      {"EarlierTokensToo", {"old-token", "new-token"}, "got old-token, want new-token", "got #, want #"},
      {"TokensOfOtherLengths", {"long-old-token", "t2"}, "t2 long-old-token t", "# # t"},
      {"OneWithinAnother", {"token", "my-token-x"}, "my-token-x token", "# #"},
      {"RememberedAgainStays", {"a1", "b2", "a1", "c3", "d4", "a1"}, "a1 b2 c3 d4", "# # # #"},
      // Only the newest four are remembered.
      {"TheFifthOldestIsForgotten", {"t1", "t2", "t3", "t4", "t5"}, "t1 t2 t3 t4 t5", "t1 # # # #"},
  };
  for (const HideCase& c : cases) {
    for (std::uint64_t key : {0ull, 1ull, 0x9e3779b97f4a7c15ull, ~0ull}) {
      TokenTraces traces(key);
      for (const std::string& token : c.remembered) traces.remember(token);
      std::string text = c.text;
      traces.hideIn(text, c.current);
      EXPECT_EQ(text, withMarkers(c.shown)) << c.name << ", key " << key;
    }
  }
}

// ---- The forms an app may echo the token in ----

// As this bridge writes it into a request line, without the quotes.
std::string asTheBridgeWrites(std::string_view token) {
  std::string out;
  json::appendString(out, token);
  return out.substr(1, out.size() - 2);
}

TEST(TokenTraces, HidesTheTokenInEveryFormAnAppMayEchoIt) {
  const std::string base64 = "q9/Zk+Wm/Tx7Lp0Q==";                // a `/` in every base64 token
  const std::string odd = "pa\"ss\\w<rd>\x01\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // quote, backslash, controls, é € 😀
  const std::string shortToken = "tok-1/é";
  const HideCase cases[] = {
      {"Raw", {base64}, "got " + base64 + ".", "got #."},
      {"AsTheBridgeWritesIt", {odd}, "got " + asTheBridgeWrites(odd) + ".", "got #."},
      {"SlashEscaped", {base64}, "got " + jsonEscaped(base64, UnicodeEscapes::beyondAscii) + ".", "got #."},
      {"BeyondAsciiEscaped", {odd}, "got " + jsonEscaped(odd, UnicodeEscapes::beyondAscii) + ".", "got #."},
      {"EveryCharacterEscaped", {odd}, "got " + jsonEscaped(odd, UnicodeEscapes::everyCharacter, true) + ".", "got #."},
      {"PercentEncoded", {odd}, "got " + percentEncoded(odd) + ".", "got #."},
      {"PercentEncodedLowerCase", {base64}, "got " + percentEncoded(base64, false) + ".", "got #."},
      // Percent-encoding left `/` alone, then a JSON encoder escaped it.
      {"PercentEncodedThenEscaped", {base64}, "got q9\\/Zk%2BWm\\/Tx7Lp0Q%3D%3D.", "got #."},
      {"RawAndPercentInOneText", {base64}, "a " + base64 + " b " + percentEncoded(base64) + " c", "a # b # c"},
      // Pieces of the token the file holds now, of kPieceLength bytes or more, raw or encoded.
      {"PrefixOfTwelveBytes", {base64}, "got q9/Zk+Wm/Tx7…", "got #…", base64},
      {"SuffixOfTwelveBytes", {base64}, "…+Wm/Tx7Lp0Q== end", "…# end", base64},
      {"PieceInTheMiddleEscaped", {odd}, "got " + jsonEscaped(odd.substr(3, 12), UnicodeEscapes::everyCharacter) + "!",
       "got #!", odd},
      {"PieceOfElevenBytesStays", {base64}, "got q9/Zk+Wm/Tx", "got q9/Zk+Wm/Tx", base64},
      // A token too short to have such pieces is hidden whole, in every form.
      {"ShortTokenWhole", {shortToken}, shortToken + " " + jsonEscaped(shortToken, UnicodeEscapes::everyCharacter) + " " +
                                            percentEncoded(shortToken),
       "# # #", shortToken},
      {"ShortTokensPrefixStays", {shortToken}, "tok-1/ tok-", "tok-1/ tok-", shortToken},
      // The pieces of tokens that requests carried before are not known: only those whole.
      {"EarlierTokensPieceStays", {base64, "new-token"}, "q9/Zk+Wm/Tx7", "q9/Zk+Wm/Tx7", "new-token"},
      // Text that merely looks encoded is left as it is.
      {"BrokenEscapesStay", {base64}, "\\u00 \\x41 %G1 %4 \\ud83d \\", "\\u00 \\x41 %G1 %4 \\ud83d \\"},
  };
  for (const HideCase& c : cases) {
    for (std::uint64_t key : {0ull, 0x9e3779b97f4a7c15ull}) {
      TokenTraces traces(key);
      for (const std::string& token : c.remembered) traces.remember(token);
      std::string text = c.text;
      traces.hideIn(text, c.current);
      EXPECT_EQ(text, withMarkers(c.shown)) << c.name << ", key " << key;
    }
  }
}

}  // namespace
}  // namespace bridge
