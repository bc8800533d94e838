// Search of a saved conversation of 10,000 history lines (prompts, answers in chunks, thoughts and
// tool calls): the first search reads and rebuilds the transcript, later ones hit the cache; and a
// search of the same transcript in memory. Run: <build>/bench/history_search_bench
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "base/testing/temp.h"
#include "core/conversation/history_format.h"
#include "core/conversation/history_reader.h"
#include "core/conversation/history_search.h"
#include "core/conversation/history_test_support.h"

namespace conv = olva::core::conversation;
namespace json = olva::base::json;

namespace {

// The meta line is one of them: the loop in history_text runs from 1 to 9,999 and adds the other
// 9,999.
constexpr int kLines = 10000;

json::Object chunk(std::string_view kind, std::string text) {
  json::Object u;
  u.push("sessionUpdate", kind);
  u.push("content", json::Object{{"type", "text"}, {"text", std::move(text)}});
  return u;
}

// Of every ten numbers, one gives a prompt, two a tool call and its update, one a thought and six
// an answer chunk, so runs of chunks stand between the other kinds.
std::string history_text() {
  std::string out = conv::history_line(conv::session_meta_line(conv::SessionMeta{}));
  for (int i = 1; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 10) {
      case 0:
        out += conv::history_line(conv::session_event_line(chunk("user_message_chunk", "Please look at module " + n + " and fix the failing check")));
        break;
      case 1:
      case 2: {
        json::Object tool;
        tool.push("sessionUpdate", i % 10 == 1 ? "tool_call" : "tool_call_update");
        // The division gives both lines of a call the same id: 41 and 42 both yield "call-4".
        tool.push("toolCallId", "call-" + std::to_string(i / 10));
        tool.push("title", "Read src/module_" + n + ".cpp");
        tool.push("status", i % 10 == 1 ? "in_progress" : "completed");
        out += conv::history_line(conv::session_event_line(tool));
        break;
      }
      case 3:
        out += conv::history_line(conv::session_event_line(chunk("agent_thought_chunk", "Thinking about step " + n)));
        break;
      default:
        out += conv::history_line(conv::session_event_line(chunk("agent_message_chunk", "The function on line " + n + " returns early when the list is empty; ")));
    }
  }
  return out;
}

// `path` is built from `dir`, so their order matters. The stream is a temporary that closes at the
// end of its statement, so the file is complete once the constructor returns.
struct Fixture {
  olva::base::testing::TempDir dir{"olva-bench"};
  std::filesystem::path path = dir.path() / "c.jsonl";
  conv::testing::TestUpdateReaders readers;
  Fixture() { std::ofstream(path, std::ios::binary) << history_text(); }
};

// Built at the first call and then shared; each benchmark calls it before its timed loop, so
// writing the file is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The query is found nowhere, so every text is scanned.
void BM_SavedSearchCold(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // A new cache in each round forces a miss, so each round reads the file and rebuilds the
    // transcript.
    conv::TranscriptSearchCache cache;
    benchmark::DoNotOptimize(conv::search_saved_conversation(cache, f.path, "no such words"));
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SavedSearchCold)->Unit(benchmark::kMillisecond);

void BM_SavedSearchCached(benchmark::State& state) {
  auto& f = fixture();
  conv::TranscriptSearchCache cache;
  // Fills the cache outside the timed loop; the timed searches still stamp the file each time and
  // then scan the kept texts.
  conv::search_saved_conversation(cache, f.path, "warm up");
  for (auto _ : state) benchmark::DoNotOptimize(conv::search_saved_conversation(cache, f.path, "no such words"));
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SavedSearchCached)->Unit(benchmark::kMillisecond);

void BM_TranscriptSearchInMemory(benchmark::State& state) {
  auto& f = fixture();
  auto t = conv::open_named_jsonl(f.dir.path(), "c");
  // Prompts fall on multiples of ten, the last being "module 9990", and tool titles write
  // "module_", so this query too is in no text.
  for (auto _ : state) benchmark::DoNotOptimize(conv::search_transcript(t->frames, "module 9999"));
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_TranscriptSearchInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
