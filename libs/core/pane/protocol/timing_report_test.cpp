/*
 * Pins the report's arithmetic and order, and the JSON readers of its records. The first test
 * builds reports from totals; the second feeds text to the readers and compares either the
 * rewritten record or the error message.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "core/pane/protocol/timing_report.h"

namespace olva::core::pane::protocol {
namespace {

TEST(TimingReport, TotalsPercentagesAndOrder) {
  // The length guards the fixed text against accidental edits. The next check inserts that text
  // into JSON unescaped, so it must hold nothing that needs escaping.
  EXPECT_EQ(kTimingDetail.size(), 353u);
  TimingReport empty = make_timing_report({}, {}, {}, {});
  EXPECT_EQ(json::write(empty), R"({"elapsed_ms":0,"rows":[],"active":[],"tools":[],"segments":[],"detail":")" +
                                    std::string(kTimingDetail) + "\"}");
  // With a zero total the label row is dropped while the tool stays at 0 percent.
  TimingReport none = make_timing_report({{"Search", 0}}, {{"grep", 0}}, {}, {});
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.tools[0].percent, 0.0);

  // The labels sum to 4000 ms, so 2000 is 50 percent. Commands and Search tie at 1000 and fall
  // back to label order.
  TimingReport r = make_timing_report({{"Search", 1000}, {"Commands", 1000}, {"Waiting for agent", 2000}},
                                      {{"ls", 500}, {"cargo build", 4000}}, {"ls"}, {});
  EXPECT_EQ(r.elapsed_ms, 4000u);
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].label, "Waiting for agent");
  EXPECT_EQ(r.rows[1].label, "Commands");
  EXPECT_EQ(r.rows[2].label, "Search");
  EXPECT_EQ(r.rows[0].percent, 50.0);
  EXPECT_EQ(r.tools[0].label, "cargo build");
  EXPECT_EQ(r.tools[0].percent, 100.0);
}

// A segment may come as an object or as an array in field order, and failures may be left out of
// both.
TEST(TimingReport, Readers) {
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"([1,0,5,"Read","Reading files",["read"],["t1"]])",
       R"({"started_at_ms":1,"offset_ms":0,"elapsed_ms":5,"kind":"Read","label":"Reading files","tools":["read"],"tool_ids":["t1"],"failures":[]})"},
      {R"({"started_at_ms":1,"offset_ms":0,"elapsed_ms":5,"kind":"response","label":"l","tools":[],"tool_ids":[]})",
       "unknown variant `response`, expected one of `Response`, `Approval`, `Commands`, `Read`, `Edit`, `Search`, `Fetch`, `Other`, `Parallel` at line 1 column 65"},
      {R"({"started_at_ms":1,"offset_ms":0,"elapsed_ms":5,"kind":{"Parallel":null},"label":"l","tools":[]})",
       "missing field `tool_ids` at line 1 column 96"},
      // A position stands for its kind.
      {R"([1,0,5,8,"l",[],[]])",
       R"({"started_at_ms":1,"offset_ms":0,"elapsed_ms":5,"kind":"Parallel","label":"l","tools":[],"tool_ids":[],"failures":[]})"},
      {R"([1,0,5,9,"l",[],[]])", "invalid value: integer `9`, expected variant index 0 <= i < 9 at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = json::read<TimingSegment>(c.text);
    // Success and failure share one expected string, so a case that switches from one to the other
    // fails too.
    EXPECT_EQ(r ? json::write(*r) : r.error().message, c.result) << c.text;
  }
  // An integer is accepted for a floating-point field and is written back as 12.0.
  auto row = json::read<TimingRow>(R"({"label":"x","elapsed_ms":1,"percent":12})");
  ASSERT_TRUE(row);
  EXPECT_EQ(json::write(*row), R"({"label":"x","elapsed_ms":1,"percent":12.0})");
  EXPECT_EQ(json::read<TimingRow>(R"(["x",1])").error().message,
            "invalid length 2, expected struct TimingRow with 3 elements at line 1 column 7");
}

}  // namespace
}  // namespace olva::core::pane::protocol
