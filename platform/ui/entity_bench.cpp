// Entity updates and change notifications per second: the cost every view change pays.
#include <benchmark/benchmark.h>

#include <vector>

#include "ui/test_app.h"

namespace {

using namespace olva::ui;

struct Counter {
  long value = 0;
};

/// An update that changes the value and marks it changed, with no observer.
void BM_UpdateAndNotify(benchmark::State& state) {
  TestApp t;
  auto counter = t.app().insert_entity(Counter{});
  for (auto _ : state) {
    (void)t.app().update(counter, [](Counter& c, Context<Counter>& cx) {
      ++c.value;
      cx.notify();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateAndNotify);

/// An update whose change reaches N observers, each reading the entity.
void BM_UpdateWithObservers(benchmark::State& state) {
  TestApp t;
  auto counter = t.app().insert_entity(Counter{});
  long seen = 0;
  std::vector<Subscription> subs;
  for (int i = 0; i < state.range(0); ++i) {
    subs.push_back(t.app().observe(counter, [&](Entity<Counter> c, App& app) {
      seen += *app.read(c, [](const Counter& v) { return v.value; });
    }));
  }
  for (auto _ : state) {
    (void)t.app().update(counter, [](Counter& c, Context<Counter>& cx) {
      ++c.value;
      cx.notify();
    });
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["notifications/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UpdateWithObservers)->Arg(1)->Arg(16);

/// Many notifies inside one update: observers still run once.
void BM_ManyNotifiesOneUpdate(benchmark::State& state) {
  TestApp t;
  auto counter = t.app().insert_entity(Counter{});
  long runs = 0;
  auto sub = t.app().observe(counter, [&](Entity<Counter>, App&) { ++runs; });
  for (auto _ : state) {
    (void)t.app().update(counter, [](Counter& c, Context<Counter>& cx) {
      for (int i = 0; i < 100; ++i) {
        ++c.value;
        cx.notify();
      }
    });
  }
  benchmark::DoNotOptimize(runs);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ManyNotifiesOneUpdate);

/// Making and releasing an entity.
void BM_CreateAndRelease(benchmark::State& state) {
  TestApp t;
  for (auto _ : state) {
    {
      auto e = t.app().insert_entity(Counter{1});
      benchmark::DoNotOptimize(e.id());
    }
    t.app().flush_effects();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateAndRelease);

}  // namespace

BENCHMARK_MAIN();
