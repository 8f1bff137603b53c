#include "bridge/token_traces.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "transport/wipe.hpp"

namespace bridge {

namespace {

// Arithmetic modulo the Mersenne prime 2^61 - 1: a product folds back in two steps.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
__extension__ using Wide = unsigned __int128;

std::uint64_t reduce(std::uint64_t value) {
  value = (value & kPrime) + (value >> 61);
  return value >= kPrime ? value - kPrime : value;
}

std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return reduce((static_cast<std::uint64_t>(product) & kPrime) + static_cast<std::uint64_t>(product >> 61));
}

std::uint64_t byteAt(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// The runs [begin, end) in order, those that overlap joined into one.
using Run = std::pair<std::size_t, std::size_t>;

std::vector<Run> joined(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end());
  std::vector<Run> out;
  for (const Run& run : runs) {
    if (!out.empty() && run.first < out.back().second) {
      out.back().second = std::max(out.back().second, run.second);
    } else {
      out.push_back(run);
    }
  }
  return out;
}

}  // namespace

// A base of at least 256 keeps one-byte steps apart.
TokenTraces::TokenTraces(std::uint64_t key) : base_(256 + key % (kPrime - 257)) {}

std::uint64_t TokenTraces::hash(std::string_view text) const {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < text.size(); ++i) h = reduce(mulMod(h, base_) + byteAt(text, i));
  return h;
}

void TokenTraces::remember(std::string_view token) {
  if (token.empty()) return;
  const Trace trace{token.size(), hash(token)};
  if (traces_[0].length == trace.length && traces_[0].hash == trace.hash) return;
  // Seen before: it moves to the front; new: the oldest is forgotten.
  auto seen = std::find_if(traces_.begin(), traces_.end(),
                           [&](const Trace& t) { return t.length == trace.length && t.hash == trace.hash; });
  if (seen == traces_.end()) seen = traces_.end() - 1;
  std::move_backward(traces_.begin(), seen, seen + 1);
  traces_[0] = trace;
}

void TokenTraces::hideIn(std::string& text) const {
  std::vector<Run> found;
  for (std::size_t t = 0; t < traces_.size(); ++t) {
    const std::size_t length = traces_[t].length;
    if (length == 0 || length > text.size()) continue;
    // One pass per length serves every trace of that length.
    if (std::any_of(traces_.begin(), traces_.begin() + static_cast<std::ptrdiff_t>(t),
                    [length](const Trace& earlier) { return earlier.length == length; })) {
      continue;
    }
    // The weight of the byte that leaves the window: base^(length - 1).
    std::uint64_t leaving = 1;
    for (std::size_t i = 1; i < length; ++i) leaving = mulMod(leaving, base_);
    std::uint64_t h = hash(std::string_view(text).substr(0, length));
    for (std::size_t at = 0;; ++at) {
      for (const Trace& trace : traces_) {
        if (trace.length == length && trace.hash == h) {
          found.emplace_back(at, at + length);
          break;
        }
      }
      if (at + length == text.size()) break;
      h = reduce(h + kPrime - mulMod(byteAt(text, at), leaving));
      h = reduce(mulMod(h, base_) + byteAt(text, at + length));
    }
  }
  if (found.empty()) return;
  std::string hidden;
  std::size_t done = 0;
  for (const Run& run : joined(std::move(found))) {
    hidden.append(text, done, run.first - done);
    hidden += kHiddenToken;
    done = run.second;
  }
  hidden.append(text, done);
  transport::wipe(text);
  text = std::move(hidden);
}

}  // namespace bridge
