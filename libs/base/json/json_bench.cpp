// Parse and write throughput on 10 MB of conversation-history-like JSON lines, beside Boost.JSON on
// the same input, and on 10 MB of history-shaped text (escapes, 2 to 4 byte UTF-8, surrogate pairs,
// big and negative numbers) beside Boost.JSON and, as the upper anchor, simdjson's DOM where it is
// installed. The contenders run in turn, round after round; the report gives the median ratio.
// Run: <build>/bench/json_bench [--rounds=N]
#include <benchmark/benchmark.h>

#include <boost/json/src.hpp>
#include <random>
#ifdef OLVA_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "base/testing/alternating_bench.h"
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/json/write.h"

namespace json = olva::base::json;

namespace bench {

// Builds two sets of JSON lines in memory and times parsing and writing over them. The structs
// describe one typed history line: lines() fills an Entry per line, writes it to text and keeps
// the text, while history_lines() glues its lines together from ready-made JSON pieces. Both sets
// are built once, on first use, and then shared by reference, so rivals in a comparison work on
// the same bytes. The benchmarks prepare what they need outside the timed loop and report bytes
// processed; main pairs them by name for the alternating runner.
struct Author {
  std::string id;
  std::string name;
  std::optional<std::string> picture;
};
// Keys are written in the order listed here. An optional without a flag is still written when
// empty, as null, so a line without a picture carries "picture":null.
OLVA_JSON_RECORD(Author, id, name, picture)
struct Tool {
  std::string id;
  std::string title;
  std::string status;
  std::vector<std::string> paths;
  std::uint64_t started_ms = 0;
  double seconds = 0;
};
OLVA_JSON_RECORD(Tool, id, title, status, paths, started_ms, seconds)
struct User {
  std::string text;
  std::optional<Author> author;
  std::uint64_t at = 0;
};
OLVA_JSON_RECORD(User, text, author, at)
struct Agent {
  std::string text;
  std::uint32_t chunk = 0;
};
OLVA_JSON_RECORD(Agent, text, chunk)
struct Frame : std::variant<User, Agent, Tool> {
  using variant::variant;
};
OLVA_JSON_UNION(Frame, json::externally_tagged())
struct Entry {
  std::uint64_t seq = 0;
  std::string conversation;
  Frame frame;
  std::vector<std::string> tags;
  json::Value meta;
};
OLVA_JSON_RECORD(Entry, seq, conversation, frame, tags, meta)

}  // namespace bench

namespace {

// Joins n random words with single spaces. The list holds real tabs, newlines, quotes and
// multi-byte characters, not escapes, so the writer has to escape what JSON demands and the parser
// has to undo it.
std::string words(std::mt19937_64& rng, int n) {
  static const char* kWords[] = {"the", "agent", "reads", "file", "résumé", "and", "writes", "a", "patch", "for",
                                 "src/main.cpp", "tests", "passed", "\"quoted\"", "naïve", "tab\there", "line\nbreak",
                                 "déjà", "vu", "→", "unicode", "🙂", "ok"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
  }
  return out;
}

// About 10 MB of lines, written by our own writer from typed records.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    // A fixed seed gives the same lines on each run of a build, so figures from separate runs can
    // be compared.
    std::mt19937_64 rng(42);
    std::vector<std::string> out;
    std::size_t total = 0;
    // The limit is tested before a line is built, so the set ends with the line that reaches
    // 10485760 bytes and exceeds that by less than the line's own length.
    for (std::uint64_t seq = 0; total < 10 * 1024 * 1024; ++seq) {
      bench::Entry e;
      e.seq = seq;
      e.conversation = "c-" + std::to_string(rng() % 1000000);
      // The three frame kinds rotate with seq and get a third of the lines each, but not of the
      // bytes: an agent text has 20 to 219 words, a user text 5 to 44 and a tool title 4.
      switch (seq % 3) {
        case 0:
          // Here seq is a multiple of 3, so the picture is present for 3, 9 and 15 and absent for
          // 0, 6 and 12.
          e.frame = bench::User{words(rng, 5 + static_cast<int>(rng() % 40)),
                                bench::Author{"u-17", "Ada Lovelace", seq % 2 ? std::optional<std::string>("https://x/p.png") : std::nullopt},
                                1700000000000 + seq};
          break;
        case 1: e.frame = bench::Agent{words(rng, 20 + static_cast<int>(rng() % 200)), static_cast<std::uint32_t>(seq)}; break;
        default:
          e.frame = bench::Tool{"call_" + std::to_string(seq), words(rng, 4), "completed",
                                {"src/a.cpp", "src/b.h", "docs/readme.md"}, 1700000000000 + seq * 7,
                                static_cast<double>(rng() % 100000) / 1000.0};
      }
      e.tags = {"history", seq % 5 ? "agent" : "user"};
      // Dividing by 997 gives costs with long decimal expansions, such as 1 / 997 = 0.001003...,
      // which ask more of number writing and parsing than short decimals would.
      e.meta = json::Object{{"model", "m-large"}, {"tokens", static_cast<std::int64_t>(rng() % 4000)},
                            {"cost", static_cast<double>(rng() % 1000) / 997.0}, {"cached", seq % 2 == 0}};
      out.push_back(json::write(e));
      total += out.back().size() + 1;
    }
    return out;
  }();
  return all;
}

// The extra byte per line stands for the newline that would end it in a file; the loops that build
// the lines count the same way.
std::size_t bytes_of(const std::vector<std::string>& in) {
  std::size_t n = 0;
  for (const auto& l : in) n += l.size() + 1;
  return n;
}

std::size_t total_bytes() { return bytes_of(lines()); }

/// Parses every line once per iteration with `parse`.
template <class Parse>
void parse_each(benchmark::State& state, const std::vector<std::string>& in, Parse parse) {
  for (auto _ : state) {
    for (const auto& l : in) {
      // The result is destroyed at the end of each pass, so the time covers freeing the parsed
      // value as well as building it.
      auto v = parse(l);
      // Without this the compiler could drop work whose result nobody reads.
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(in)));
}

// A text as a history file holds it when another writer made it: escapes of every kind, the
// u-escapes of accented letters and of emoji as surrogate pairs, beside raw 2, 3 and 4 byte UTF-8.
std::string history_text(std::mt19937_64& rng, int n) {
  // Each piece is JSON text as it stands between the quotes of a string.
  static const char* kPieces[] = {
      "the", "agent", "read", "src/main.cpp", "and", "wrote", R"(r\u00e9sum\u00e9)", R"(caf\u00e9)",
      R"(na\u00efve)", R"(\ud83d\ude42)", R"(\ud83d\ude80)", R"(\u2192)", R"(\\path\\to)", R"(\"quoted\")",
      R"(tab\there)", R"(line\nbreak)", R"(cr\r)", R"(\/slash)", R"(d\u00e9j\u00e0)", "résumé", "→", "🙂",
      "日本語", "中文", "ok", "∑", "€", R"(\u0000nul)", R"(\b\f)", "patch", "tests", "passed"};
  // The pieces are joined as they stand, with no escaping. Raw literals keep their backslashes, so
  // an accented letter given as a u-escape enters the line as six characters and its decoding is
  // left to the parser.
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
  }
  return out;
}

// Picks one of six number shapes, each of them valid JSON. Exponents stay below 300, so the
// largest values, just under 1e300, still fit a double, and the smallest nonzero fractions, about
// 1e-300, don't vanish to zero.
std::string history_number(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return std::to_string(static_cast<std::int64_t>(rng()));  // negative about half the time
    case 1: return std::to_string(rng());                            // up to 2^64 - 1
    case 2: return "-" + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000000) + "e-" +
                   std::to_string(rng() % 300);
    case 3: return std::to_string(rng() % 10) + "." + std::to_string(rng()) + "E+" + std::to_string(rng() % 300);
    case 4: return "-0";
    default: return std::to_string(rng() % 100000);
  }
}

// About 10 MB of history-shaped lines, written by hand as another writer would.
const std::vector<std::string>& history_lines() {
  static const std::vector<std::string> all = [] {
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    std::size_t total = 0;
    for (std::uint64_t seq = 0; total < 10 * 1024 * 1024; ++seq) {
      std::string l = "{\"seq\":" + std::to_string(seq) + ",\"at\":" + history_number(rng) + ",\"kind\":\"" +
                      (seq % 2 ? "agent" : "user") + "\",\"text\":\"" +
                      history_text(rng, 10 + static_cast<int>(rng() % 150)) + "\",\"usage\":{\"in\":" +
                      history_number(rng) + ",\"out\":" + history_number(rng) + ",\"cost\":" + history_number(rng) +
                      "},\"paths\":[";
      // n is drawn once, in the loop's initializer; calling rng() in the condition would draw a
      // new bound on each pass. A draw of 0 gives an empty array.
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i)
        l += (i ? ",\"" : "\"") + history_text(rng, 1) + "\"";
      l += "],\"done\":" + std::string(seq % 3 ? "true" : "false") + ",\"parent\":null}";
      // Counted before the move below, after which the size of l is unspecified.
      total += l.size() + 1;
      out.push_back(std::move(l));
    }
    return out;
  }();
  return all;
}

void BM_ParseHistoryOlva(benchmark::State& state) {
  parse_each(state, history_lines(), [](const std::string& l) { return json::parse(l); });
}
BENCHMARK(BM_ParseHistoryOlva)->Unit(benchmark::kMillisecond);

void BM_ParseHistoryBoost(benchmark::State& state) {
  parse_each(state, history_lines(), [](const std::string& l) { return boost::json::parse(l); });
}
BENCHMARK(BM_ParseHistoryBoost)->Unit(benchmark::kMillisecond);

#ifdef OLVA_BENCH_SIMDJSON
void BM_ParseHistorySimdjson(benchmark::State& state) {
  const auto& in = history_lines();
  // simdjson reads past the end of its input: each line is copied once into padded storage.
  std::vector<simdjson::padded_string> padded;
  for (const auto& l : in) padded.emplace_back(l);
  // One parser serves the whole run and reuses its buffers from line to line. A parsed document
  // lives inside the parser and is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& l : padded) {
      auto v = parser.parse(l);
      if (v.error()) state.SkipWithError("simdjson refused a history line");
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(in)));
}
BENCHMARK(BM_ParseHistorySimdjson)->Unit(benchmark::kMillisecond);
#endif

void BM_ParseOlva(benchmark::State& state) {
  parse_each(state, lines(), [](const std::string& l) { return json::parse(l); });
}
BENCHMARK(BM_ParseOlva)->Unit(benchmark::kMillisecond);

void BM_ParseBoost(benchmark::State& state) {
  parse_each(state, lines(), [](const std::string& l) { return boost::json::parse(l); });
}
BENCHMARK(BM_ParseBoost)->Unit(benchmark::kMillisecond);

void BM_WriteOlva(benchmark::State& state) {
  std::vector<json::Value> values;
  // Parsed before timing starts, so the loop measures writing alone.
  for (const auto& l : lines()) values.push_back(*json::parse(l));
  std::string out;
  for (auto _ : state) {
    for (const auto& v : values) {
      // Clearing keeps the string's capacity, so once the longest line has been written no further
      // growth is needed; the Boost counterpart gets a new string from serialize for each value.
      out.clear();
      json::write(v, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_WriteOlva)->Unit(benchmark::kMillisecond);

void BM_WriteBoost(benchmark::State& state) {
  std::vector<boost::json::value> values;
  for (const auto& l : lines()) values.push_back(boost::json::parse(l));
  for (auto _ : state) {
    for (const auto& v : values) {
      auto s = boost::json::serialize(v);
      benchmark::DoNotOptimize(s.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_WriteBoost)->Unit(benchmark::kMillisecond);

// Typed records: text to record (parse + read) and record to text.
void BM_ReadRecords(benchmark::State& state) {
  const auto& in = lines();
  for (auto _ : state) {
    for (const auto& l : in) {
      auto e = json::read<bench::Entry>(l);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_WriteRecords(benchmark::State& state) {
  std::vector<bench::Entry> entries;
  for (const auto& l : lines()) entries.push_back(*json::read<bench::Entry>(l));
  std::string out;
  for (auto _ : state) {
    for (const auto& e : entries) {
      out.clear();
      json::write(e, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using olva::base::testing::Contest;
  // The names have to equal the functions registered with BENCHMARK above; they are plain strings,
  // so the compiler won't notice a renamed function. The simdjson row sits under the same
  // condition as its benchmark, so the table doesn't name one that wasn't built.
  std::vector<Contest> contests = {
      {"parse history vs Boost", "BM_ParseHistoryOlva", "BM_ParseHistoryBoost"},
#ifdef OLVA_BENCH_SIMDJSON
      {"parse history vs simdjson", "BM_ParseHistoryOlva", "BM_ParseHistorySimdjson"},
#endif
      {"parse records vs Boost", "BM_ParseOlva", "BM_ParseBoost"},
      {"write vs Boost", "BM_WriteOlva", "BM_WriteBoost"},
      {"read records", "BM_ReadRecords", ""},
      {"write records", "BM_WriteRecords", ""},
  };
  return olva::base::testing::run_alternating(argc, argv, contests);
}
