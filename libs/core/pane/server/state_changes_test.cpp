/*
 * Checks the change functions in two ways: called directly on a plain record, for the answer and
 * the fields left behind, and run through a shared record with a watcher, for what is really
 * published. The first two tests cover the shared record itself, including a watcher that falls
 * behind and one that joins while another thread writes. The later ones take each kind of pane in
 * turn. Network rates are tested with times passed in by hand, so the expected numbers are exact
 * and no test has to wait.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/pane/channel/pane_shared.h"
#include "core/pane/server/state_changes.h"

namespace olva::core::pane {
namespace {

using Clock = std::chrono::steady_clock;

// Differing warnings are enough to make two snapshots unequal for same_record.
protocol::PresenceSnapshot presence_of(std::vector<std::string> warnings) {
  protocol::PresenceSnapshot p;
  p.warnings = std::move(warnings);
  return p;
}

/// How many copies a change function published when run through the shared record.
template <class T>
struct Counted {
  // Declared before `watcher`, whose initializer uses it; members are built in the order of
  // declaration.
  std::shared_ptr<PaneShared<T>> shared;
  typename PaneShared<T>::Watcher watcher;
  explicit Counted(T initial)
      : shared(new_pane_shared_state<T>("p", "/", std::move(initial))), watcher(subscribe_pane_shared_state(*shared)) {}
  template <class F>
  bool apply(F&& change) {
    // Hands on the answer of publish_shared_state, so a test can check it beside the number of
    // published copies.
    return publish_shared_state(*shared, std::forward<F>(change));
  }
  // Empties the watcher, so each call counts only what was published since the last one. A lag
  // would also end the loop, so this suits tests with few changes.
  std::size_t published() {
    std::size_t n = 0;
    while (watcher.try_recv()) ++n;
    return n;
  }
  T now() const { return copy_pane_shared_state(*shared); }
};

TEST(PaneSharedState, WatchersSeeEachChangeOnceAndLagByWhatWasOverwritten) {
  auto shared = new_pane_shared_state("p", "/w", protocol::FilesState{});
  EXPECT_EQ(shared->id(), "p");
  EXPECT_EQ(shared->cwd(), "/w");
  // Nobody watches: the change is not kept for later watchers, who start from their copy.
  publish_shared_state(*shared, [](protocol::FilesState& s) { return set_files_error(s, "one"); });
  auto [copy, watcher] = watch_pane_shared_state(*shared);
  EXPECT_EQ(copy.error, "one");
  // The copy already holds "one", so nothing is waiting: the watcher starts right after its copy.
  EXPECT_FALSE(watcher.try_recv().has_value());

  // 65 changes with one reported missed means 64 were kept. The text "0" was overwritten, so after
  // the lag report reading resumes at "1".
  for (int i = 0; i < 65; ++i)
    publish_shared_state(*shared, [i](protocol::FilesState& s) { return set_files_error(s, std::to_string(i)); });
  auto lagged = watcher.try_recv();
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, base::async::broadcast::RecvError::Kind::lagged);
  EXPECT_EQ(lagged.error().missed, 1u);
  auto second = watcher.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->error, "1");

  // The close function has the signature of a change, so it is passed without a lambda.
  publish_shared_state(*shared, close_files_state);
  EXPECT_TRUE(pane_shared_state_closed(*shared));
  // Watching a pane that has already closed still gives a copy, which is how a latecomer learns of
  // the close.
  auto [closed_copy, late] = watch_pane_shared_state(*shared);
  EXPECT_TRUE(closed_copy.closed);
}

TEST(PaneSharedState, AWatchTakenDuringChangesNeitherMissesNorRepeatsOne) {
  // Fewer changes than the ring holds, so whatever the timing the watcher cannot lag.
  constexpr int kChanges = 60;
  // Repeated so that the watch falls at different points of the writer's run.
  for (int round = 0; round < 100; ++round) {
    auto shared = new_pane_shared_state("p", "/", protocol::MachineState{});
    std::thread writer([&] {
      for (int i = 1; i <= kChanges; ++i)
        publish_shared_state(*shared, [i](protocol::MachineState& s) {
          s.error = std::to_string(i);
          return true;
        });
    });
    auto [copy, watcher] = watch_pane_shared_state(*shared);
    // Joined before reading, so an empty receive means that no more changes exist, not that the
    // next is still to come.
    writer.join();
    // No error in the copy means the watch came before the first change. If the copy shows "23",
    // the receives must run 24, 25 and on to 60; a gap or a repeat breaks the count.
    int last = std::stoi(copy.error.value_or("0"));
    while (auto next = watcher.try_recv()) EXPECT_EQ(std::stoi((*next)->error.value()), ++last);
    // Also holds when the copy already shows 60 and nothing is left to receive.
    EXPECT_EQ(last, kChanges);
  }
}

TEST(FilesChanges, IgnoreWhatChangesNothingAndKeepPresenceAcrossAReload) {
  protocol::FilesState start;
  start.root = "/r";
  start.presence = presence_of({"here"});
  Counted<protocol::FilesState> f(start);

  // Equal to the presence the record started with, so nothing is published.
  EXPECT_FALSE(f.apply([](auto& s) { return set_files_presence(s, presence_of({"here"})); }));
  EXPECT_TRUE(f.apply([](auto& s) { return set_files_presence(s, presence_of({"there"})); }));
  EXPECT_TRUE(f.apply([](auto& s) { return set_files_error(s, "gone"); }));
  EXPECT_FALSE(f.apply([](auto& s) { return set_files_error(s, "gone"); }));
  // Four calls, of which two changed something.
  EXPECT_EQ(f.published(), 2u);

  protocol::FilesState reload;
  reload.root = "/r";
  // Unlike the "there" now in the record, so the checks below can tell which presence survived.
  reload.presence = presence_of({"stale"});
  reload.entries.push_back({"/r/a", "a"});
  // The new entry makes this a real change. The reload carries no error, which clears "gone".
  EXPECT_TRUE(f.apply([&](auto& s) { return replace_files_state(s, reload); }));
  EXPECT_EQ(f.now().presence.warnings, std::vector<std::string>{"there"});
  EXPECT_FALSE(f.now().error.has_value());
  // `reload` still says "stale", but it takes over "there" before the comparison and so comes out
  // equal.
  EXPECT_FALSE(f.apply([&](auto& s) { return replace_files_state(s, reload); })) << "equal replacement";

  // Only the root differs from the reload, so the presence it brings must now be the one kept.
  protocol::FilesState elsewhere = reload;
  elsewhere.root = "/other";
  EXPECT_TRUE(f.apply([&](auto& s) { return replace_files_state(s, elsewhere); }));
  EXPECT_EQ(f.now().presence.warnings, std::vector<std::string>{"stale"});
  // The reload and the move to the other folder; the equal replacement added nothing.
  EXPECT_EQ(f.published(), 2u);

  EXPECT_TRUE(f.apply(close_files_state));
  // A files pane publishes its close once, so the second call answers false.
  EXPECT_FALSE(f.apply(close_files_state));
  EXPECT_EQ(f.published(), 1u);
}

// The flag is set by hand and the functions are called directly, so each refusal comes from the
// function itself and not from the shared record.
TEST(StateChanges, AClosedRecordIgnoresEveryChangeButTheCloseFunctions) {
  protocol::FilesState files;
  files.closed = true;
  EXPECT_FALSE(set_files_presence(files, presence_of({"x"})));
  EXPECT_FALSE(set_files_error(files, "e"));
  protocol::FilesState other;
  other.root = "/x";
  EXPECT_FALSE(replace_files_state(files, other));
  EXPECT_TRUE(files.closed);
  EXPECT_EQ(files.root, "");

  protocol::RemoteState remote;
  remote.closed = true;
  // Both forms of report are tried, since a view and a failure write different fields.
  EXPECT_FALSE(apply_remote_view(remote, RemoteView{}));
  EXPECT_FALSE(apply_remote_view(remote, base::fail(base::ErrorKind::other, "lost")));
  EXPECT_FALSE(remote.error);
  // The other kinds' close functions publish every time, both copies closed.
  EXPECT_TRUE(close_remote_state(remote));
  EXPECT_TRUE(remote.closed);

  protocol::BrowserState browser;
  browser.closed = true;
  browser.url = "https://a/";
  EXPECT_FALSE(navigate_browser(browser, "https://b/"));
  // The address matches the one shown, so only the closed flag can cause this refusal.
  EXPECT_FALSE(note_page_loaded(browser, "https://a/", "t"));
  EXPECT_FALSE(apply_desktop_status(browser, protocol::DesktopStatus{protocol::desktop_status::Stopped{}}));
  EXPECT_FALSE(set_browser_presence(browser, presence_of({"x"})));
  EXPECT_EQ(browser.url, "https://a/");
  EXPECT_TRUE(close_browser_state(browser));
  EXPECT_TRUE(close_browser_state(browser));

  protocol::MachineState machine;
  machine.closed = true;
  MachineCounters counters;
  protocol::Stats stats;
  stats.cpu = 5;
  // The sample carries a cpu value, so the history would have grown had it been taken; the empty
  // series below shows it was not.
  EXPECT_FALSE(apply_machine_sample(machine, stats, counters));
  EXPECT_FALSE(set_machine_home(machine, std::vector<protocol::HomeFolder>{}));
  EXPECT_FALSE(set_machine_apps(machine, base::fail(base::ErrorKind::other, "e")));
  EXPECT_FALSE(set_machine_schedules(machine, std::vector<protocol::Schedule>{}));
  EXPECT_TRUE(machine.history.cpu.empty());
  EXPECT_FALSE(machine.home || machine.apps_error || machine.schedules);
  EXPECT_TRUE(close_machine_state(machine));
  EXPECT_TRUE(close_machine_state(machine));
}

// Runs view, failure, view: the spaces must outlast the failure, and the second view must remove
// its text.
TEST(RemoteChanges, AFailureKeepsTheLastViewAndAViewClearsIt) {
  protocol::RemoteState remote;
  RemoteView view;
  view.spaces.push_back(wexel::SpaceListing{"w1", "w1"});
  EXPECT_TRUE(apply_remote_view(remote, view));
  EXPECT_TRUE(apply_remote_view(remote, base::fail(base::ErrorKind::other, "cut")));
  EXPECT_EQ(remote.spaces.size(), 1u);
  EXPECT_EQ(remote.error, "cut");
  EXPECT_TRUE(apply_remote_view(remote, view)) << "a view notifies even when equal";
  EXPECT_FALSE(remote.error);
}

TEST(BrowserChanges, HistoryKeepsTheFiftyNewestWithoutRepeatsOrPanelAddresses) {
  protocol::BrowserState b;
  b.url = "https://start/";
  b.title = "Start";
  b.via = "agent";
  // Moving to the address already shown is no change and must not add to the history.
  EXPECT_FALSE(navigate_browser(b, "https://start/"));
  // The moves leave start, then p1 to p50, which makes 51 entries. The limit of 50 drops start, so
  // p1 is the oldest left, and p51 is the address now shown.
  for (int i = 1; i <= 51; ++i) EXPECT_TRUE(navigate_browser(b, "https://p" + std::to_string(i) + "/"));
  ASSERT_EQ(b.history.size(), 50u);
  EXPECT_EQ(b.history.front(), "https://p1/");
  EXPECT_EQ(b.history.back(), "https://p50/");
  EXPECT_FALSE(b.title);
  EXPECT_EQ(b.via, "agent") << "via stays";

  // Leaving an address equal to the newest entry does not repeat it.
  protocol::BrowserState again;
  again.url = "https://x/";
  // The newest entry is also the address about to be left.
  again.history = {"https://x/"};
  EXPECT_TRUE(navigate_browser(again, "https://y/"));
  EXPECT_EQ(again.history, std::vector<std::string>{"https://x/"});

  // An app panel's own address and an empty one are not history.
  protocol::BrowserState panel;
  panel.url = "about:blank#olva-app-p1";
  panel.app = protocol::AppPanel{"p1", "Panel"};
  EXPECT_TRUE(navigate_browser(panel, "https://y/"));
  EXPECT_TRUE(panel.history.empty());
  // Navigating away closes the panel along with its address.
  EXPECT_FALSE(panel.app);
  protocol::BrowserState empty;
  EXPECT_TRUE(navigate_browser(empty, "https://y/"));
  EXPECT_TRUE(empty.history.empty());
}

TEST(BrowserChanges, PageLoadsAndDesktopReports) {
  protocol::BrowserState b;
  b.url = "https://a/";
  // Refused because the pane shows another address, so "Old" never becomes the title.
  EXPECT_FALSE(note_page_loaded(b, "https://old/", "Old"));
  EXPECT_TRUE(note_page_loaded(b, "https://a/", "A"));
  EXPECT_TRUE(note_page_loaded(b, "https://a/", "A")) << "a load of the shown page always notifies";
  EXPECT_EQ(b.title, "A");

  namespace ds = protocol::desktop_status;
  protocol::BrowserState d;
  // Port 0 gives no viewer address. It still counts as a change, because the first report creates
  // the desktop session and sets the title.
  EXPECT_TRUE(apply_desktop_status(d, protocol::DesktopStatus{ds::Running{0}}));
  EXPECT_EQ(d.url, "about:blank");
  EXPECT_EQ(d.title, "Desktop");
  EXPECT_TRUE(apply_desktop_status(d, protocol::DesktopStatus{ds::Running{6080}}));
  EXPECT_EQ(d.url, "http://127.0.0.1:6080/vnc.html?autoconnect=true&resize=remote");
  EXPECT_FALSE(apply_desktop_status(d, protocol::DesktopStatus{ds::Running{6080}})) << "nothing visible changed";
  // The status and address stay, so the error text alone makes this a change.
  EXPECT_TRUE(apply_desktop_status(d, base::fail(base::ErrorKind::other, "VNC died")));
  ASSERT_TRUE(d.desktop);
  EXPECT_EQ(d.desktop->error, "VNC died");
  EXPECT_TRUE(std::holds_alternative<ds::Running>(d.desktop->status)) << "a failure keeps the status";
  EXPECT_EQ(d.url, "http://127.0.0.1:6080/vnc.html?autoconnect=true&resize=remote");
  // A new status clears the error, and one that is not Running has no viewer, so the address falls
  // back to the blank page.
  EXPECT_TRUE(apply_desktop_status(d, protocol::DesktopStatus{ds::Stopped{}}));
  EXPECT_FALSE(d.desktop->error);
  EXPECT_EQ(d.url, "about:blank");
}

TEST(BrowserChanges, AppPanelUpdates) {
  int applied = 0;
  AppDocumentApplier apply = [&](protocol::AppPanel& panel, std::string_view text) -> base::Result<bool> {
    ++applied;
    if (text == "bad") {
      panel.values = "half-applied";  // a failing applier must not leave its mark
      return base::fail(base::ErrorKind::invalid_input, "The document is not valid");
    }
    bool changed = panel.values != text;
    panel.values = std::string(text);
    return changed;
  };

  protocol::BrowserState b;
  b.url = "https://a/";
  b.via = "agent";
  AppPanelOutcome result;
  EXPECT_FALSE(update_browser_app(b, std::nullopt, std::string("x"), apply, result)) << "no panel is open";
  // Nothing was written to the outcome, which is how a caller can tell that no panel was open.
  EXPECT_FALSE(result.has_value());

  EXPECT_TRUE(update_browser_app(b, protocol::AppPanel{"p1", "Form"}, std::nullopt, apply, result));
  EXPECT_EQ(b.url, "about:blank#olva-app-p1");
  EXPECT_EQ(b.title, "Form");
  EXPECT_FALSE(b.via);
  // Two layers: the optional says that there is an outcome, the result inside says whether it
  // succeeded.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->id, "p1");

  EXPECT_TRUE(update_browser_app(b, std::nullopt, std::string("v1"), apply, result));
  EXPECT_EQ((*result)->values, "v1");
  // The same text again: the outcome still carries the panel, but the answer is false.
  EXPECT_FALSE(update_browser_app(b, std::nullopt, std::string("v1"), apply, result)) << "unchanged panel";
  EXPECT_EQ((*result)->values, "v1");
  EXPECT_FALSE(update_browser_app(b, std::nullopt, std::string("bad"), apply, result));
  // The failure replaces the earlier success in the same outcome variable.
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "The document is not valid");
  // The applier had already written "half-applied" when it failed, but only to a copy.
  EXPECT_EQ(b.app->values, "v1");
  // With neither a panel nor a document the call only reads: the outcome goes from the failure
  // back to the panel as it stands.
  EXPECT_FALSE(update_browser_app(b, std::nullopt, std::nullopt, apply, result));
  EXPECT_EQ((*result)->values, "v1");
  // The calls were "v1", "v1" and "bad". Opening a panel, having none open and passing no document
  // never reach the applier.
  EXPECT_EQ(applied, 3);

  b.closed = true;
  EXPECT_FALSE(update_browser_app(b, protocol::AppPanel{"p2"}, std::nullopt, apply, result));
  EXPECT_EQ(result->error().message, "This browser pane has closed");
  // The refused "p2" left the earlier panel in place.
  EXPECT_EQ(b.app->id, "p1");
}

TEST(MachineChanges, RatesComeFromTwoTimedTotalsAndRestartAfterAResetOrFailure) {
  protocol::MachineState m;
  MachineCounters previous;
  auto t0 = Clock::now();
  auto sample = [](double rx, double tx) {
    protocol::Stats s;
    s.net_rx = rx;
    s.net_tx = tx;
    return s;
  };
  // One reading: the sample or failure, its time in seconds after `t0`, and the rates expected
  // once it has been applied.
  struct Step {
    base::Result<protocol::Stats> sample;
    double seconds;
    std::optional<double> rx_rate, tx_rate;
  };
  // Each row builds on the ones before. The second gives (3000 - 1000) / 2 = 1000 and (1500 - 500)
  // / 2 = 500. In the fourth only the received total fell, yet both rates go. The fifth counts
  // from those lower totals over one second, (600 - 100) / 1 = 500. The last has an unchanged sent
  // total, which is a rate of zero and not a missing one.
  const std::vector<Step> steps = {
      {sample(1000, 500), 0, std::nullopt, std::nullopt},  // no earlier reading
      {sample(3000, 1500), 2, 1000.0, 500.0},
      {sample(3000, 1500), 2, std::nullopt, std::nullopt},  // no time passed
      {sample(100, 1600), 4, std::nullopt, std::nullopt},   // counter reset
      {sample(600, 2100), 5, 500.0, 500.0},
      {base::fail(base::ErrorKind::io, "ssh failed"), 6, std::nullopt, std::nullopt},
      {sample(700, 2200), 7, std::nullopt, std::nullopt},  // the failure lost the moment
      {sample(1700, 2200), 8, 1000.0, 0.0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Times are made from a fixed start, so the speed of the test run has no effect on the rates.
    auto now = t0 + std::chrono::milliseconds(static_cast<int>(steps[i].seconds * 1000));
    EXPECT_TRUE(apply_machine_sample(m, steps[i].sample, previous, now)) << i;
    EXPECT_EQ(m.rx_rate, steps[i].rx_rate) << i;
    EXPECT_EQ(m.tx_rate, steps[i].tx_rate) << i;
  }
  // Three of the eight steps had a rate, and only those add to the series; the gaps leave no
  // filler values.
  EXPECT_EQ(m.history.rx, (std::vector<double>{1000, 500, 1000}));
  EXPECT_EQ(m.history.tx, (std::vector<double>{500, 500, 0}));
  EXPECT_FALSE(m.error) << "a good sample clears the failure";

  // A sample without both totals leaves the rates and the counters alone.
  protocol::Stats partial;
  // 5 is far below the stored 1700, so it would look like a reset if one total alone were used.
  partial.net_rx = 5;
  apply_machine_sample(m, partial, previous, t0 + std::chrono::seconds(9));
  EXPECT_EQ(m.rx_rate, 1000.0);
  EXPECT_EQ(previous.received, 1700);
}

TEST(MachineChanges, SeriesKeepTheSixtyNewestAndListingsKeepDataOnFailure) {
  protocol::MachineState m;
  MachineCounters previous;
  // One sample more than the limit, so the first value falls out and the series runs from 2 to 61.
  for (int i = 1; i <= 61; ++i) {
    protocol::Stats s;
    s.cpu = i;
    s.mem_used = i * 10;
    apply_machine_sample(m, s, previous);
  }
  ASSERT_EQ(m.history.cpu.size(), 60u);
  EXPECT_EQ(m.history.cpu.front(), 2);
  EXPECT_EQ(m.history.cpu.back(), 61);
  EXPECT_EQ(m.history.mem.size(), 60u);
  ASSERT_TRUE(m.stats);
  // The latest stats are kept apart from the series and hold the newest sample whole.
  EXPECT_EQ(m.stats->cpu, 61);

  using Setter = std::function<bool(protocol::MachineState&, bool fail)>;
  // Lets one loop test the three listings, each row reaching its own setter, list and error field.
  struct Listing {
    const char* name;
    Setter set;
    std::function<bool(const protocol::MachineState&)> has_list;
    std::function<std::optional<std::string>(const protocol::MachineState&)> error;
  };
  const std::vector<Listing> listings = {
      {"home",
       [](auto& s, bool fail) {
         return fail ? set_machine_home(s, base::fail(base::ErrorKind::other, "e"))
                     : set_machine_home(s, std::vector<protocol::HomeFolder>{{"/h", 1}});
       },
       [](auto& s) { return s.home.has_value(); }, [](auto& s) { return s.home_error; }},
      {"apps",
       [](auto& s, bool fail) {
         return fail ? set_machine_apps(s, base::fail(base::ErrorKind::other, "e"))
                     : set_machine_apps(s, std::vector<protocol::ServedApp>{{"app"}});
       },
       [](auto& s) { return s.apps.has_value(); }, [](auto& s) { return s.apps_error; }},
      {"schedules",
       [](auto& s, bool fail) {
         return fail ? set_machine_schedules(s, base::fail(base::ErrorKind::other, "e"))
                     : set_machine_schedules(s, std::vector<protocol::Schedule>{{"job"}});
       },
       [](auto& s) { return s.schedules.has_value(); }, [](auto& s) { return s.schedules_error; }},
  };
  for (const auto& l : listings) {
    // A fresh record for each row, so no listing leans on what another left behind.
    protocol::MachineState s;
    EXPECT_TRUE(l.set(s, false)) << l.name;
    // The failure comes after a good list, so the checks below can see both the kept list and the
    // new error text.
    EXPECT_TRUE(l.set(s, true)) << l.name;
    EXPECT_TRUE(l.has_list(s)) << l.name << ": a failure keeps the list";
    EXPECT_EQ(l.error(s), "e") << l.name;
    // A good list after the failure must clear the error again.
    EXPECT_TRUE(l.set(s, false)) << l.name;
    EXPECT_FALSE(l.error(s)) << l.name;
  }
}

}  // namespace
}  // namespace olva::core::pane
