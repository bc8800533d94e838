// Frames per second of a 2,000-element window: layout and paint into the display list, the
// rasterising of that list, and both together (what a headless frame costs).
#include <benchmark/benchmark.h>

#include <string>

#include "ui/frame.h"
#include "ui/raster.h"

namespace {

using namespace olva::ui;

/// 111 rows of 18 elements (a row box, an icon, a label, a badge with its text, a progress bar of
/// 10 segments, a button with its text) under a root and a list: 2,000 elements.
Element big_tree() {
  // The list grows to fill the root and clips at its edge, so rows that don't fit are cut off
  // there, not drawn over anything else.
  Element list = div().id("list").flex_col().grow().overflow_hidden().gap(px(2));
  for (int i = 0; i < 111; ++i) {
    Element bar = div().id("bar").flex_row().gap(px(1)).w(px(120));
    // Row i has i % 10 green segments and the rest grey, so row 37 shows 7 of 10 and row 110 shows
    // none. Growing segments share the bar's 120 pixels evenly.
    for (int k = 0; k < 10; ++k) bar.child(div().grow().h(px(6)).bg(k < i % 10 ? rgb(0x33aa55) : rgb(0xdddddd)));
    list.child(div().id("row-" + std::to_string(i)).flex_row().items_center().gap(px(6)).pad_x(px(8)).h(px(24))
                   .rounded(4).bg(i % 2 ? rgb(0xf6f6f6) : kWhite)
                   .child(div().id("icon").size(px(14)).rounded(3).bg(rgb(0x3366ff)))
                   .child(text("Conversation number " + std::to_string(i)).id("label").truncate().grow())
                   .child(div().id("badge").pad_x(px(4)).rounded(8).bg(rgb(0xeeeeee)).child(text(std::to_string(i))))
                   .child(std::move(bar))
                   .child(div().id("open").pad_x(px(6)).border(1).border_color(rgb(0xcccccc)).rounded(4)
                              .shadow({rgba(0x00000022), {0, 1}, 2, 0}).child(text("Open"))));
  }
  return div().id("root").size_full().flex_col().child(std::move(list));
}

// Counts an element and all its descendants by recursion, so the reported figure follows the tree:
// 1 root + 1 list + 111 × 18 = 2,000.
std::size_t count(const Element& e) {
  std::size_t n = 1;
  for (const Element& c : e.children) n += count(c);
  return n;
}

// Times draw_frame alone. The tree is built once, outside the loop, so the cost of building
// elements is not measured.
void BM_LayoutAndPaint(benchmark::State& state) {
  // The argument picks the text system: 0 takes the fixed one, 1 Pango, which lets the cost of
  // text be compared between the two runs.
  auto text = state.range(0) ? pango_text_system({kDejaVuFolder}) : fixed_text_system();
  Element tree = big_tree();
  // Kept outside the loop so that state made in the first iteration is found again by the later
  // ones, as in a window that redraws.
  ElementStates states;
  for (auto _ : state) {
    // The rows ask for 111 × 24 + 110 × 2 = 2,884 pixels of height, slightly more than this
    // viewport; the other benchmarks give them only 800.
    Frame f = draw_frame(tree, {.viewport = {1280, 2800}, .rem = 16, .text = text.get(), .states = &states});
    benchmark::DoNotOptimize(f.scene.primitives().size());
  }
  state.counters["elements"] = static_cast<double>(count(tree));
  // A rate counter is divided by the measured time, so 500 iterations in 2 seconds report 250.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LayoutAndPaint)->Arg(0)->Arg(1)->ArgName("pango")->Unit(benchmark::kMillisecond);

void BM_Rasterise(benchmark::State& state) {
  auto text = pango_text_system({kDejaVuFolder});
  Element tree = big_tree();
  // Drawn once before timing starts, so the loop measures only the rasterising of one unchanging
  // display list.
  Frame f = draw_frame(tree, {.viewport = {1280, 800}, .rem = 16, .text = text.get()});
  for (auto _ : state) {
    Image img = rasterize(f.scene, f.viewport);
    benchmark::DoNotOptimize(img.pixels.data());
  }
  state.counters["primitives"] = static_cast<double>(f.scene.primitives().size());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rasterise)->Unit(benchmark::kMillisecond);

void BM_WholeFrame(benchmark::State& state) {
  auto text = pango_text_system({kDejaVuFolder});
  Element tree = big_tree();
  ElementStates states;
  for (auto _ : state) {
    // Layout, paint and rasterising all fall inside the loop, with element state carried from
    // frame to frame.
    Frame f = draw_frame(tree, {.viewport = {1280, 800}, .rem = 16, .text = text.get(), .states = &states});
    Image img = rasterize(f.scene, f.viewport);
    benchmark::DoNotOptimize(img.pixels.data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
