/*
 * Runs a `TimingState` through short scripted timelines with fixed millisecond times and compares
 * the report built at a chosen later moment. `Timeline` closes the interval before it changes the
 * state, so elapsed time is charged to what was in force before the event; a few tests also edit
 * `st` directly for situations its methods don't cover. Segments are compared as one flat string
 * or as the whole JSON, and the stored state is checked to be unchanged by building. The label and
 * kind tables at the end need no state.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "core/pane/protocol/timing_state.h"

namespace olva::core::pane::protocol {
namespace {

/// Drives a timing state the way the conversation host does: every event first closes the interval.
struct Timeline {
  TimingState st;
  void status(ConversationStatus s, std::uint64_t at) {
    // The order matters: the stretch up to `at` belongs to the old status. Setting the status
    // first would charge, for example, 300 ms of work to the Idle that follows it, where it would
    // count as nothing.
    close_interval(st, at);
    st.status = s;
  }
  void agent(std::string_view label, std::uint64_t at) {
    close_interval(st, at);
    st.agent_label = std::string(label);
  }
  void tool_starts(const std::string& id, std::string label, TimingKind kind, std::uint64_t at) {
    close_interval(st, at);
    // The agent's label ends with the tool's start. When the tool is gone, time falls to "Waiting
    // for agent" until `agent` is called again, which the failure test relies on for its stretch
    // from 1000 to 1200.
    st.agent_label.reset();
    st.active_tools[id] = {std::move(label), kind};
  }
  void tool_ends(const std::string& id, std::uint64_t at) {
    // The tool must still be in `active_tools` here, or its last stretch would go neither to its
    // segment nor to its total. Even a stretch of zero length leaves a total of 0 for the tool.
    close_interval(st, at);
    st.active_tools.erase(id);
  }
  // Closing comes before the increment, so time up to `at` still counts under the old turn number.
  // `turn_start` is read last, after closing may have added a segment; it then points one past the
  // end until the new turn gets its first segment.
  void new_turn(std::uint64_t at) {
    status(ConversationStatus::working, at);
    ++st.turn;
    st.turn_start = st.segments.size();
  }
};

// Flattens segments to text such as "Response 'Waiting for agent' @0+0 400ms; ", that is kind,
// label, start, offset and length. The kind is written as a quoted JSON string, and `substr` from
// 1 with two characters fewer drops the quotes. Failures show only as " failed", so their texts
// need checks of their own.
std::string segments_of(const TimingReport& r) {
  std::string out;
  for (const auto& s : r.segments)
    out += json::write(s.kind).substr(1, json::write(s.kind).size() - 2) + " '" + s.label + "' @" + std::to_string(s.started_at_ms) + "+" +
           std::to_string(s.offset_ms) + " " + std::to_string(s.elapsed_ms) + "ms" +
           (s.failures.empty() ? "" : " failed") + "; ";
  return out;
}

TEST(TimingState, AReportOfATurnWithOneCommand) {
  Timeline t;
  t.new_turn(10'000);
  t.agent("Writing response", 10'000);
  t.tool_starts("t1", "cargo test", TimingKind::commands, 12'000);
  t.tool_ends("t1", 17'000);
  t.agent("Writing response", 17'000);

  // The stretch from 17000 to 18000 has not been closed in the state, so its 1000 ms exist only in
  // the report.
  TimingReport r = build_timing_report(t.st, 18'000);
  EXPECT_EQ(json::write(r),
            R"j({"elapsed_ms":8000,"rows":[{"label":"Running tests (may include compilation)","elapsed_ms":5000,"percent":62.5},)j"
            R"j({"label":"Writing response","elapsed_ms":3000,"percent":37.5}],"active":[],)j"
            R"j("tools":[{"label":"cargo test","elapsed_ms":5000,"percent":62.5}],"segments":[)j"
            R"j({"started_at_ms":10000,"offset_ms":0,"elapsed_ms":2000,"kind":"Response","label":"Writing response","tools":[],"tool_ids":[],"failures":[]},)j"
            R"j({"started_at_ms":12000,"offset_ms":2000,"elapsed_ms":5000,"kind":"Commands","label":"Running tests (may include compilation)","tools":["cargo test"],"tool_ids":["t1"],"failures":[]},)j"
            R"j({"started_at_ms":17000,"offset_ms":7000,"elapsed_ms":1000,"kind":"Response","label":"Writing response","tools":[],"tool_ids":[],"failures":[]}],"detail":")j" +
                std::string(kTimingDetail) + "\"}");

  // Building changes nothing; a later report counts the running stretch further.
  EXPECT_EQ(t.st.mark, 17'000u);
  // Two segments are stored while the report showed three: the third was made in the copy that the
  // report is built from.
  ASSERT_EQ(t.st.segments.size(), 2u);
  EXPECT_EQ(t.st.segments.back().elapsed_ms, 5'000u);
  TimingReport later = build_timing_report(t.st, 19'500);
  EXPECT_EQ(later.elapsed_ms, 9'500u);
  EXPECT_EQ(later.segments.back().elapsed_ms, 2'500u);
  // Asking for an earlier moment after a later one gives 1000 ms again. Had either build moved the
  // mark or kept its segment, this number would differ.
  EXPECT_EQ(build_timing_report(t.st, 18'000).segments.back().elapsed_ms, 1'000u);
}

// Each case starts from an empty timeline, drives it and builds one report at `now`. `rows` are
// totals by activity label, `tools` are totals by tool call; both are lists of pairs because their
// order counts and a label may appear twice.
TEST(TimingState, RunningStates) {
  struct Case {
    std::string_view name;
    void (*drive)(Timeline&);
    std::uint64_t now;
    std::string segments;
    std::vector<std::string> active;
    std::vector<std::pair<std::string, std::uint64_t>> rows, tools;
  } cases[] = {
      {"new record", [](Timeline&) {}, 5'000, "", {}, {}, {}},
      {"idle only",
       [](Timeline& t) {
         t.status(ConversationStatus::idle, 1'000);
         t.status(ConversationStatus::starting, 2'000);
       },
       9'000, "", {}, {}, {}},
      {"waiting for the agent until the first frame, then reasoning",
       [](Timeline& t) {
         t.new_turn(0);
         // The first 400 ms have no agent label and count as waiting. Segments keep time order,
         // while rows put the larger total first, so the 600 ms of reasoning lead there.
         t.agent("Agent reasoning", 400);
       },
       1'000, "Response 'Waiting for agent' @0+0 400ms; Response 'Agent reasoning' @400+400 600ms; ", {},
       {{"Agent reasoning", 600}, {"Waiting for agent", 400}}, {}},
      {"steps back to back make one segment",
       [](Timeline& t) {
         t.new_turn(0);
         // This close stores a 300 ms segment. The report then lengthens it by 200 to 500 ms
         // instead of adding a second one, since the activity is the same and no time lies
         // between.
         close_interval(t.st, 300);
       },
       500, "Response 'Waiting for agent' @0+0 500ms; ", {}, {{"Waiting for agent", 500}}, {}},
      {"idle time between steps splits the segment and leaves no gap on the axis",
       [](Timeline& t) {
         t.new_turn(0);
         t.status(ConversationStatus::idle, 300);
         // The idle stretch from 300 to 10000 is not attributed. The second segment therefore
         // starts at clock time 10000 but at offset 300, right where the first one ends on the
         // report's axis.
         t.new_turn(10'000);
       },
       10'200, "Response 'Waiting for agent' @0+0 300ms; Response 'Waiting for agent' @10000+300 200ms; ", {},
       {{"Waiting for agent", 500}}, {}},
      {"two tools at once count once as parallel, each tool in full",
       [](Timeline& t) {
         t.new_turn(0);
         t.tool_starts("b", "rg foo", TimingKind::search, 0);
         // The ids start in reverse order to show that `active` follows the id and not the start:
         // "a" (cat x) comes before "b" (rg foo). The tool totals add up to 6000 ms although only
         // 3000 ms passed.
         t.tool_starts("a", "cat x", TimingKind::read, 0);
       },
       3'000, "Parallel 'Parallel tools' @0+0 3000ms; ", {"cat x", "rg foo"}, {{"Parallel tools", 3000}},
       {{"cat x", 3000}, {"rg foo", 3000}}},
      {"waiting for approval is not tool time",
       [](Timeline& t) {
         t.new_turn(0);
         t.tool_starts("t", "rm -rf build", TimingKind::other, 0);
         // The tool stays in `active_tools` while the conversation is blocked. It is still listed
         // as active, but its total stops at 1000 and the next 3000 ms go to the approval.
         t.status(ConversationStatus::blocked, 1'000);
       },
       4'000, "Other 'rm -rf build' @0+0 1000ms; Approval 'Waiting for approval' @1000+1000 3000ms; ",
       {"rm -rf build"}, {{"Waiting for approval", 3000}, {"rm -rf build", 1000}}, {{"rm -rf build", 1000}}},
      {"a pending tool waits to start",
       [](Timeline& t) {
         t.new_turn(0);
         t.tool_starts("t", "npm install", TimingKind::commands, 0);
         // No method sets the pending mark, so it is put in directly, at the same moment as the
         // start. Closing at 700 before the mark is erased charges those 700 ms to waiting; the
         // tool's own total still covers the full 1000.
         t.st.pending_tools.insert("t");
         close_interval(t.st, 700);
         t.st.pending_tools.erase("t");
       },
       1'000, "Commands 'Waiting for tool to start' @0+0 700ms; Commands 'Installing dependencies' @700+700 300ms; ",
       {"npm install"}, {{"Waiting for tool to start", 700}, {"Installing dependencies", 300}},
       {{"npm install", 1000}}},
      {"a clock that goes back attributes nothing",
       [](Timeline& t) {
         t.new_turn(1'000);
         // The mark must stay at 1000 when the clock reads 400. Moving it back would make the
         // report at 1500 count 1100 ms instead of 500.
         close_interval(t.st, 400);
       },
       1'500, "Response 'Waiting for agent' @1000+0 500ms; ", {}, {{"Waiting for agent", 500}}, {}},
      {"a tool seen running for no time still has its total",
       [](Timeline& t) {
         t.new_turn(0);
         t.tool_starts("t", "ls", TimingKind::commands, 100);
         t.tool_ends("t", 100);
       },
       100, "Response 'Waiting for agent' @0+0 100ms; ", {}, {{"Waiting for agent", 100}}, {{"ls", 0}}},
      {"the same tool id in two turns is two tool rows",
       [](Timeline& t) {
         t.new_turn(0);
         t.tool_starts("t", "make", TimingKind::commands, 0);
         t.status(ConversationStatus::idle, 200);
         // The tool is dropped only after the change to idle has closed its 200 ms. Totals are
         // kept by turn and id, so reusing "t" in the next turn gives two tool rows of 200, while
         // the activity row merges them to 400.
         t.st.active_tools.clear();
         t.new_turn(1'000);
         t.tool_starts("t", "make", TimingKind::commands, 1'000);
       },
       1'200, "Commands 'make' @0+0 200ms; Commands 'make' @1000+200 200ms; ", {"make"}, {{"make", 400}},
       {{"make", 200}, {"make", 200}}},
  };
  for (const auto& c : cases) {
    Timeline t;
    c.drive(t);
    TimingState before = t.st;
    TimingReport r = build_timing_report(t.st, c.now);
    EXPECT_EQ(segments_of(r), c.segments) << c.name;
    EXPECT_EQ(r.active, c.active) << c.name;
    std::vector<std::pair<std::string, std::uint64_t>> rows, tools;
    std::uint64_t sum = 0;
    for (const auto& row : r.rows) rows.emplace_back(row.label, row.elapsed_ms), sum += row.elapsed_ms;
    for (const auto& row : r.tools) tools.emplace_back(row.label, row.elapsed_ms);
    EXPECT_EQ(rows, c.rows) << c.name;
    EXPECT_EQ(tools, c.tools) << c.name;
    // Each attributed millisecond lands in exactly one activity row, so the rows must add up to
    // the elapsed time. This can't be asked of the tool totals, which overlap when tools run in
    // parallel.
    EXPECT_EQ(r.elapsed_ms, sum) << c.name;
    EXPECT_EQ(r.detail, kTimingDetail) << c.name;
    EXPECT_EQ(json::write(t.st.segments), json::write(before.segments)) << c.name;
    EXPECT_EQ(t.st.mark, before.mark) << c.name;
  }
}

TEST(TimingState, Failures) {
  Timeline t;
  t.new_turn(0);
  t.tool_starts("t1", "cargo build", TimingKind::commands, 0);
  t.tool_ends("t1", 1'000);
  const std::string msg = tool_failure_message("cargo build", "t1", std::nullopt);
  EXPECT_EQ(msg, "cargo build (t1): tool reported failure without error details.");
  EXPECT_EQ(tool_failure_message("cargo build", "t1", "error[E0425]"), "cargo build (t1)\nerror[E0425]");
  record_failure(t.st, "t1", msg, 1'000);
  // Repeating the same message for the same call must not add a second entry; segment 0 is
  // expected to hold `msg` once.
  record_failure(t.st, "t1", msg, 1'000);
  // A tool that never ran gets a marker of its own; the turn's own failure goes to its last segment.
  record_failure(t.st, "ghost", "ghost (ghost)\nno such tool", 1'200);
  // The time since the mark is attributed before the failure is attached. The marker at 1200 holds
  // a failure and can't grow, so the 300 ms up to 1500 become a new segment, and that one takes
  // the message.
  record_failure(t.st, std::nullopt, "Agent disconnected: gone", 1'500);
  TimingReport r = build_timing_report(t.st, 2'000);
  // A segment that holds failures is never extended: time after it starts a new one.
  EXPECT_EQ(segments_of(r),
            "Commands 'Building / compiling' @0+0 1000ms failed; Response 'Waiting for agent' @1000+1000 200ms; "
            "Other 'Failed attempt' @1200+1200 0ms failed; Response 'Waiting for agent' @1200+1200 300ms failed; "
            "Response 'Waiting for agent' @1500+1500 500ms; ");
  ASSERT_EQ(r.segments.size(), 5u);
  EXPECT_EQ(r.segments[0].failures, std::vector<std::string>{msg});
  EXPECT_EQ(r.segments[2].tool_ids, std::vector<std::string>{"ghost"});
  EXPECT_EQ(r.segments[2].failures, std::vector<std::string>{"ghost (ghost)\nno such tool"});
  EXPECT_EQ(r.segments[3].failures, std::vector<std::string>{"Agent disconnected: gone"});
  EXPECT_EQ(r.elapsed_ms, 2'000u);  // markers add no time

  // Only the current turn's segments take failures. A turn failure before the turn has a segment
  // is a marker without a tool; the same tool id as in the earlier turn gets a marker of its own.
  t.status(ConversationStatus::idle, 2'000);
  // The change to idle stored the stretch from 1500 to 2000 as the fifth segment, so this turn
  // starts at index 5 with no segment yet. The two failures below become markers 5 and 6, both at
  // offset 2000 because the idle second adds nothing.
  t.new_turn(3'000);
  record_failure(t.st, std::nullopt, "Agent disconnected: again", 3'000);
  record_failure(t.st, "t1", msg, 3'000);
  ASSERT_EQ(t.st.segments.size(), 7u);
  for (std::size_t i : {5u, 6u}) {
    EXPECT_EQ(t.st.segments[i].label, "Failed attempt");
    EXPECT_EQ(t.st.segments[i].elapsed_ms, 0u);
    EXPECT_EQ(t.st.segments[i].offset_ms, 2'000u);
  }
  EXPECT_EQ(t.st.segments[5].tool_ids, std::vector<std::string>{});
  EXPECT_EQ(t.st.segments[5].failures, std::vector<std::string>{"Agent disconnected: again"});
  EXPECT_EQ(t.st.segments[6].tool_ids, std::vector<std::string>{"t1"});
  // Segment 0 also lists "t1" but belongs to the earlier turn, so the second failure of "t1" must
  // leave it as it was.
  EXPECT_EQ(t.st.segments[0].failures, std::vector<std::string>{msg});
}

// The rows fix how far a command is looked into: a leading `time`, a shell's `-c` wrapper and a
// directory path are skipped before matching. An unquoted separator makes it a script, and an
// unmatched command keeps its own words with white space collapsed.
TEST(TimingState, CommandActivityLabels) {
  const std::string long_text(100, 'x');
  std::string accents;
  // Each character takes two bytes, so 90 of them are 180 bytes. The expected 160 bytes are 80
  // whole characters; a cut at 80 bytes would keep only 40.
  for (int i = 0; i < 90; ++i) accents += "\xC3\xA9";  // é
  struct Case {
    std::string text;
    TimingKind kind;
    std::string label;
  } cases[] = {
      {"cargo test --all", TimingKind::commands, "Running tests (may include compilation)"},
      {"time cargo build --release", TimingKind::commands, "Building / compiling"},
      {"bash -lc 'npm run lint'", TimingKind::commands, "Checking code"},
      {"/bin/zsh -c \"yarn install\"", TimingKind::commands, "Installing dependencies"},
      {"pnpm run dev --port 3000", TimingKind::commands, "pnpm run dev --port 3000"},
      {"bun run", TimingKind::commands, "bun run"},
      {"cargo clippy", TimingKind::commands, "Checking code"},
      {"cargo fmt", TimingKind::commands, "Formatting code"},
      {"go test ./...", TimingKind::commands, "Running tests (may include compilation)"},
      {"nix build .#x", TimingKind::commands, "Building / compiling"},
      {"pytest", TimingKind::commands, "Running tests (may include compilation)"},
      {"/usr/bin/sed -n 1p f", TimingKind::commands, "Inspecting files / output"},
      {"rg -n TODO", TimingKind::commands, "Searching files"},
      {"wget https://example.org", TimingKind::commands, "Network request"},
      {"git status", TimingKind::commands, "Git"},
      {"functions.wait", TimingKind::commands, "Waiting"},
      {"ls -la | grep x", TimingKind::commands, "Shell script / multiple commands"},
      {"cd src; make", TimingKind::commands, "Shell script / multiple commands"},
      {"make && make install", TimingKind::commands, "Shell script / multiple commands"},
      {"echo 'a;b'", TimingKind::commands, "echo 'a;b'"},  // a quoted ; is not a separator
      {"cargo install ripgrep", TimingKind::commands, "cargo install ripgrep"},
      {"go build ./...", TimingKind::commands, "go build ./..."},
      {"sh -c", TimingKind::commands, "sh -c"},
      {"echo 'open  quote", TimingKind::commands, "echo 'open quote"},
      {"  spaced \t out\n words ", TimingKind::commands, "spaced out words"},
      {"time", TimingKind::commands, "time"},
      {"", TimingKind::commands, "Commands"},
      {"   ", TimingKind::other, "Other tools"},
      {"Read src/main.rs", TimingKind::read, "Reading files"},
      {"Edit a file", TimingKind::edit, "Editing files"},
      {"cat README.md", TimingKind::read, "Inspecting files / output"},  // a known command whatever the kind
      {"web search", TimingKind::search, "Search"},
      {"GET /", TimingKind::fetch, "Fetching"},
      {"Think it over", TimingKind::other, "Think it over"},
      {long_text, TimingKind::commands, std::string(80, 'x')},
      {"npm run " + long_text, TimingKind::commands, ("npm run " + long_text).substr(0, 80)},
      {accents, TimingKind::commands, accents.substr(0, 160)},  // 80 characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(classify_command_activity(c.text, c.kind), c.label) << c.text;

  const std::pair<ToolKind, TimingKind> kinds[] = {
      {ToolKind::execute, TimingKind::commands}, {ToolKind::read, TimingKind::read},
      {ToolKind::edit, TimingKind::edit},         {ToolKind::search, TimingKind::search},
      {ToolKind::fetch, TimingKind::fetch},       {ToolKind::delete_, TimingKind::other},
      {ToolKind::move, TimingKind::other},        {ToolKind::think, TimingKind::other},
      {ToolKind::switch_mode, TimingKind::other}, {ToolKind::other, TimingKind::other},
  };
  for (auto [tool, kind] : kinds) {
    EXPECT_EQ(timing_kind(tool), kind) << tool_kind_name(tool);
    // The cast goes by numeric value, so it holds only while both enums declare their kinds in the
    // same order. A kind inserted in just one of them would shift those after it.
    EXPECT_EQ(timing_kind(static_cast<ToolCallKind>(tool)), kind) << tool_kind_name(tool);  // same order
  }
}

}  // namespace
}  // namespace olva::core::pane::protocol
