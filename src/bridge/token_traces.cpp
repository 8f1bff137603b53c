#include "bridge/token_traces.hpp"

#include <algorithm>
#include <optional>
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

std::uint64_t hashOf(std::string_view text, std::uint64_t base) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < text.size(); ++i) h = reduce(mulMod(h, base) + byteAt(text, i));
  return h;
}

// The weight of the byte that leaves a window of `length` bytes: base^(length - 1).
std::uint64_t leavingWeight(std::size_t length, std::uint64_t base) {
  std::uint64_t weight = 1;
  for (std::size_t i = 1; i < length; ++i) weight = mulMod(weight, base);
  return weight;
}

// ---- Readings of a text: the text as it is, or with one kind of encoding decoded ----

// One byte of a reading, and the run [begin, end) of the text it was read from.
struct ReadByte {
  std::uint8_t byte = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::optional<std::uint8_t> hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The text as it is.
class AsWritten {
 public:
  explicit AsWritten(std::string_view text) : text_(text) {}

  bool next(ReadByte& out) {
    if (at_ == text_.size()) return false;
    out = {static_cast<std::uint8_t>(text_[at_]), at_, at_ + 1};
    ++at_;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The text with the escapes of a JSON string decoded: `\"`, `\\`, `\/`, `\b`, `\f`, `\n`,
// `\r`, `\t`, and `\uXXXX` in either case, a surrogate pair as the one character it stands
// for. A backslash that starts no escape (or an unpaired surrogate's) reads as itself.
class JsonDecoded {
 public:
  explicit JsonDecoded(std::string_view text) : text_(text) {}

  bool next(ReadByte& out) {
    if (queued_ == queueSize_) {
      if (at_ == text_.size()) return false;
      decodeAt();
    }
    out = queue_[queued_++];
    return true;
  }

 private:
  // Fills the queue with what the text at at_ reads as, and moves past it.
  void decodeAt() {
    queueSize_ = 0;
    queued_ = 0;
    const std::size_t begin = at_;
    if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
      if (auto c = shortEscape(text_[at_ + 1])) {
        at_ += 2;
        queue_[queueSize_++] = {*c, begin, at_};
        return;
      }
      if (auto cp = codePointEscape()) {  // moves at_ past it
        appendUtf8(*cp, begin);
        return;
      }
    }
    queue_[queueSize_++] = {static_cast<std::uint8_t>(text_[at_]), begin, begin + 1};
    ++at_;
  }

  static std::optional<std::uint8_t> shortEscape(char c) {
    switch (c) {
      case '"': case '\\': case '/': return static_cast<std::uint8_t>(c);
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return std::nullopt;
    }
  }

  // The four hex digits of a `\u` escape at `at`, if they are there.
  std::optional<std::uint32_t> unit(std::size_t at) const {
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      auto digit = hexDigit(static_cast<std::uint8_t>(text_[i]));
      if (!digit) return std::nullopt;
      value = value * 16 + *digit;
    }
    return value;
  }

  std::optional<std::uint32_t> codePointEscape() {
    auto first = unit(at_);
    if (!first || (*first >= 0xDC00 && *first <= 0xDFFF)) return std::nullopt;
    if (*first < 0xD800 || *first > 0xDBFF) {
      at_ += 6;
      return first;
    }
    auto second = unit(at_ + 6);
    if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
    at_ += 12;
    return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
  }

  void appendUtf8(std::uint32_t cp, std::size_t begin) {
    const auto add = [&](std::uint32_t byte) { queue_[queueSize_++] = {static_cast<std::uint8_t>(byte), begin, at_}; };
    if (cp < 0x80) {
      add(cp);
    } else if (cp < 0x800) {
      add(0xC0 | (cp >> 6));
      add(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      add(0xE0 | (cp >> 12));
      add(0x80 | ((cp >> 6) & 0x3F));
      add(0x80 | (cp & 0x3F));
    } else {
      add(0xF0 | (cp >> 18));
      add(0x80 | ((cp >> 12) & 0x3F));
      add(0x80 | ((cp >> 6) & 0x3F));
      add(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // The bytes of what was read last (a character's UTF-8 is up to four), and how many of
  // them were handed out.
  std::array<ReadByte, 4> queue_{};
  std::size_t queueSize_ = 0;
  std::size_t queued_ = 0;
};

// Another reading with `%XX` (either case) decoded: percent-encoding, on the text itself or
// inside a JSON string.
template <class Source>
class PercentDecoded {
 public:
  explicit PercentDecoded(Source source) : source_(std::move(source)) {}

  bool next(ReadByte& out) {
    while (count_ < ahead_.size() && source_.next(ahead_[(first_ + count_) % ahead_.size()])) ++count_;
    if (count_ == 0) return false;
    const ReadByte& percent = peek(0);
    if (count_ == ahead_.size() && percent.byte == '%') {
      auto high = hexDigit(peek(1).byte);
      auto low = hexDigit(peek(2).byte);
      if (high && low) {
        out = {static_cast<std::uint8_t>(*high * 16 + *low), percent.begin, peek(2).end};
        count_ = 0;
        return true;
      }
    }
    out = percent;
    first_ = (first_ + 1) % ahead_.size();
    --count_;
    return true;
  }

 private:
  const ReadByte& peek(std::size_t i) const { return ahead_[(first_ + i) % ahead_.size()]; }

  Source source_;
  std::array<ReadByte, 3> ahead_{};
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// ---- The search ----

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

// A rolling hash over windows of one length, and the hashes it looks for.
struct Probe {
  std::size_t length = 0;
  std::uint64_t leaving = 0;
  std::vector<std::uint64_t> wanted;  // sorted
  std::uint64_t hash = 0;
};

// Finds every window of a reading that a probe wants, as the run of the text it was read
// from. `window` holds the last bytes read: as many as the longest probe.
template <class Reading>
void search(Reading reading, std::uint64_t base, std::vector<Probe>& probes, std::vector<ReadByte>& window,
            std::vector<Run>& found) {
  for (Probe& probe : probes) probe.hash = 0;
  const std::size_t size = window.size();
  ReadByte read;
  for (std::size_t i = 0; reading.next(read); ++i) {
    for (Probe& probe : probes) {
      if (i >= probe.length) {
        probe.hash = reduce(probe.hash + kPrime - mulMod(window[(i - probe.length) % size].byte, probe.leaving));
      }
    }
    window[i % size] = read;
    for (Probe& probe : probes) {
      probe.hash = reduce(mulMod(probe.hash, base) + read.byte);
      if (i + 1 >= probe.length && std::binary_search(probe.wanted.begin(), probe.wanted.end(), probe.hash)) {
        found.emplace_back(window[(i + 1 - probe.length) % size].begin, read.end);
      }
    }
  }
}

// The hashes of every piece of kPieceLength bytes of `token`.
std::vector<std::uint64_t> pieceHashes(std::string_view token, std::size_t length, std::uint64_t base) {
  std::vector<std::uint64_t> hashes;
  if (token.size() < length) return hashes;
  hashes.reserve(token.size() - length + 1);
  const std::uint64_t leaving = leavingWeight(length, base);
  std::uint64_t h = hashOf(token.substr(0, length), base);
  hashes.push_back(h);
  for (std::size_t at = 0; at + length < token.size(); ++at) {
    h = reduce(h + kPrime - mulMod(byteAt(token, at), leaving));
    h = reduce(mulMod(h, base) + byteAt(token, at + length));
    hashes.push_back(h);
  }
  return hashes;
}

void wipe(std::vector<std::uint64_t>& hashes) { transport::wipe(hashes.data(), hashes.size() * sizeof hashes[0]); }

}  // namespace

// A base of at least 256 keeps one-byte steps apart.
TokenTraces::TokenTraces(std::uint64_t key) : base_(256 + key % (kPrime - 257)) {}

void TokenTraces::remember(std::string_view token) {
  if (token.empty()) return;
  const Trace trace{token.size(), hashOf(token, base_)};
  if (traces_[0].length == trace.length && traces_[0].hash == trace.hash) return;
  // Seen before: it moves to the front; new: the oldest is forgotten.
  auto seen = std::find_if(traces_.begin(), traces_.end(),
                           [&](const Trace& t) { return t.length == trace.length && t.hash == trace.hash; });
  if (seen == traces_.end()) seen = traces_.end() - 1;
  std::move_backward(traces_.begin(), seen, seen + 1);
  traces_[0] = trace;
}

void TokenTraces::hideIn(std::string& text, std::string_view current) const {
  // One probe per length: the remembered tokens', and the current token's pieces.
  std::vector<Probe> probes;
  const auto probeOf = [&](std::size_t length) -> Probe& {
    for (Probe& probe : probes) {
      if (probe.length == length) return probe;
    }
    return probes.emplace_back(Probe{length, leavingWeight(length, base_), {}});
  };
  for (const Trace& trace : traces_) {
    if (trace.length != 0 && trace.length <= text.size()) probeOf(trace.length).wanted.push_back(trace.hash);
  }
  if (current.size() >= kPieceLength && kPieceLength <= text.size()) {
    std::vector<std::uint64_t> pieces = pieceHashes(current, kPieceLength, base_);
    Probe& probe = probeOf(kPieceLength);
    probe.wanted.insert(probe.wanted.end(), pieces.begin(), pieces.end());
    wipe(pieces);
  }
  if (probes.empty()) return;
  std::size_t longest = 0;
  for (Probe& probe : probes) {
    std::sort(probe.wanted.begin(), probe.wanted.end());
    longest = std::max(longest, probe.length);
  }

  std::vector<Run> found;
  std::vector<ReadByte> window(longest);
  search(AsWritten(text), base_, probes, window, found);
  const bool escaped = text.find('\\') != std::string::npos;
  if (escaped) {
    search(JsonDecoded(text), base_, probes, window, found);
    search(PercentDecoded(JsonDecoded(text)), base_, probes, window, found);
  }
  if (text.find('%') != std::string::npos) search(PercentDecoded(AsWritten(text)), base_, probes, window, found);
  // The window and the pieces' hashes held what finds the token; neither stays.
  transport::wipe(window.data(), window.size() * sizeof window[0]);
  for (Probe& probe : probes) wipe(probe.wanted);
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
