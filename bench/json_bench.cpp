// Throughput of the JSON layer on 16 MiB documents of two shapes: mostly string content
// (tool results, file contents) and mostly numbers and structure; and the cost of reading
// one request line, which the bridge does for every message.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace {

constexpr std::size_t kDocSize = 16u << 20;

/// A small deterministic generator, so every run sees the same documents.
class Random {
 public:
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 16);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15u;
};

/// Pretty-printed records whose bytes are nearly all string content: prose of mostly
/// plain words, with the things real text brings at about their usual rates: line breaks
/// and quotes (escapes), accented letters, CJK and emoji, dashes and curly quotes (which
/// share U+2028's lead byte), and now and then markup that must be escaped.
std::string stringHeavyDocument(bool dense) {
  static const char* const kPlain[] = {
      "the",    "bridge",  "forwards", "each",    "line",   "to",      "app",   "and",  "reads", "replies",
      "with",   "data",    "socket",   "of",      "note",   "content", "string", "values", "which", "are",
      "long",   "request", "result",   "quickly", "before", "after",   "every", "server", "client", "it's",
      "review", "meeting", "report",   "summary", "draft",  "we",      "should", "plan",  "for",   "next",
  };
  static const char* const kSpecial[] = {
      "\\n",  "\\n\\n- ", "\\\"quoted\\\"", "r\xc3\xa9sum\xc3\xa9", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
      "\xf0\x9f\x98\x80", "\xe2\x80\x94", "\xe2\x80\x9cso\xe2\x80\x9d", "a <b>", "x & y", "\\u00e9", "\\t",
  };
  Random rng;
  std::string doc = "[\n";
  while (doc.size() < kDocSize) {
    doc += "  {\n    \"uri\": \"velmarin://notes/";
    doc += std::to_string(rng.next());
    doc += "\",\n    \"title\": \"Note ";
    doc += std::to_string(rng.below(100000));
    doc += "\",\n    \"content\": \"";
    const std::uint32_t words = 150 + rng.below(600);
    for (std::uint32_t i = 0; i < words; ++i) {
      if (i != 0) doc += ' ';
      // Dense: every fourth word needs a look; prose: one word in sixteen.
      doc += rng.below(dense ? 4 : 16) == 0 ? kSpecial[rng.below(std::size(kSpecial))] : kPlain[rng.below(std::size(kPlain))];
    }
    doc += "\"\n  },\n";
  }
  doc += "  null\n]\n";
  return doc;
}

/// Pretty-printed records of numbers, booleans, nulls, small arrays and short keys.
std::string numberHeavyDocument() {
  Random rng;
  std::string doc = "[\n";
  while (doc.size() < kDocSize) {
    doc += "  {\"id\": ";
    doc += std::to_string(rng.next());
    doc += ", \"x\": -";
    doc += std::to_string(rng.below(1000));
    doc += ".";
    doc += std::to_string(rng.below(100));
    doc += "e";
    doc += std::to_string(rng.below(20));
    doc += ", \"v\": [";
    for (int i = 0; i < 6; ++i) {
      if (i != 0) doc += ", ";
      doc += std::to_string(rng.below(100000));
    }
    doc += "], \"ok\": true, \"no\": null, \"p\": {\"a\": [0.5, -7, false], \"b\": {}}},\n";
  }
  doc += "  null\n]\n";
  return doc;
}

const std::string& stringDoc() {
  static const std::string doc = stringHeavyDocument(false);
  return doc;
}

const std::string& denseStringDoc() {
  static const std::string doc = stringHeavyDocument(true);
  return doc;
}

const std::string& numberDoc() {
  static const std::string doc = numberHeavyDocument();
  return doc;
}

/// The obvious byte-at-a-time compaction, to check the fast one against.
std::string referenceCompact(std::string_view raw) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
    } else if (c == '\\') {
      out += c;
      out += raw[++i];
    } else if (c == '"') {
      inString = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (raw.substr(i, 3) == "\xe2\x80\xa8" || raw.substr(i, 3) == "\xe2\x80\xa9") {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void compact(benchmark::State& state, const std::string& doc) {
  std::string out;
  out.reserve(doc.size());
  for (auto _ : state) {
    out.clear();
    json::appendRaw(out, doc);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != referenceCompact(doc)) state.SkipWithError("compacted text differs from the reference");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["out_MiB"] = static_cast<double>(out.size()) / (1 << 20);
}

void read(benchmark::State& state, const std::string& doc) {
  bool ok = true;
  std::size_t valueSize = 0;
  for (auto _ : state) {
    auto parsed = json::parse(doc);
    ok = ok && parsed.has_value();
    valueSize = parsed ? parsed->value.size() : 0;
    benchmark::DoNotOptimize(parsed);
  }
  if (!ok || valueSize != doc.size() - 1) state.SkipWithError("document not read whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_CompactStringHeavy(benchmark::State& state) { compact(state, stringDoc()); }
void BM_CompactNumberHeavy(benchmark::State& state) { compact(state, numberDoc()); }
void BM_CompactDenseStrings(benchmark::State& state) { compact(state, denseStringDoc()); }
void BM_ParseStringHeavy(benchmark::State& state) { read(state, stringDoc()); }
void BM_ParseNumberHeavy(benchmark::State& state) { read(state, numberDoc()); }

// One host request as the bridge reads it: parse, table of raw members, forward params.
void BM_RequestLine(benchmark::State& state) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search_notes",)"
      R"("arguments":{"query":"quarterly report","limit":20,"tags":["work","2024"]}}})";
  std::string out;
  std::size_t members = 0;
  for (auto _ : state) {
    const auto doc = json::parse(line);
    const auto table = json::rawTable(doc->members);
    out.clear();
    json::appendRaw(out, table.find("params")->second);
    members = table.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (members != 4 || out.find("\"search_notes\"") == std::string::npos) state.SkipWithError("request not read");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_CompactStringHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactNumberHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactDenseStrings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStringHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNumberHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestLine);

}  // namespace
