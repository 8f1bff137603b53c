#include "bridge/token_traces.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bridge {
namespace {

struct HideCase {
  std::string name;
  std::vector<std::string> remembered;  // oldest first
  std::string text;
  std::string shown;  // "#" stands for the marker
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
      traces.hideIn(text);
      EXPECT_EQ(text, withMarkers(c.shown)) << c.name << ", key " << key;
    }
  }
}

}  // namespace
}  // namespace bridge
