// A virtual list's frame cost does not grow with its length or with how far it is scrolled: the
// list of rows is built, laid out and painted for 1,000 and 100,000 rows at the top, the middle
// and the end, one wheel step a frame.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/frame.h"
#include "ui/list.h"

namespace {

using namespace olva::ui;

void BM_VirtualListFrame(benchmark::State& state) {
  auto rows = static_cast<std::size_t>(state.range(0));
  float at = static_cast<float>(state.range(1)) / 100.f;  // where the scrolling starts, in percent
  auto shaper = pango_text_system({kDejaVuFolder});
  ElementStates states;
  ScrollHandle scroll;
  auto frame = [&] {
    Element root = div().id("root").size_full().flex_col().child(
        uniform_list("rows", rows, 24, scroll, [](std::size_t i) {
          return div().flex_row().gap(px(6)).pad_x(px(8)).items_center()
              .child(text("Row " + std::to_string(i)).truncate().grow())
              .child(text(std::to_string(i % 97)));
        }).grow());
    return draw_frame(root, {.viewport = {800, 600}, .rem = 16, .text = shaper.get(), .states = &states});
  };
  frame();  // learns its viewport
  scroll.set_offset({0, at * (scroll.content().height - 600)});
  std::size_t made = 0;
  for (auto _ : state) {
    if (!scroll.scroll_by({0, 20})) scroll.set_offset({0, 0});
    Frame f = frame();
    made = f.elements.size();
    benchmark::DoNotOptimize(f.scene.primitives().size());
  }
  state.counters["elements"] = static_cast<double>(made);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VirtualListFrame)
    ->ArgsProduct({{1'000, 100'000}, {0, 50, 99}})
    ->ArgNames({"rows", "at"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
