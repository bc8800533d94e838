/*
 * Checks which signals the account and notes filters send for given watcher outcomes. Each case
 * builds a fresh filter on its own channel, runs it once on a separate thread and compares
 * everything it sent, in order, with the expected list. The last test instead closes the receiver
 * first and calls the filters directly.
 */
#include "core/acp/reminder_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace olva::core::acp {
namespace {

namespace fs = std::filesystem;
using Kind = WatchEventKind;

WatchSignal note(const char* path) { return WatchSignal{WatchSignal::NoteChanged{path}}; }
const WatchSignal kAccount{WatchSignal::AccountChanged{}};
const WatchSignal kNotebooks{WatchSignal::NotebooksChanged{}};
const WatchSignal kRescan{WatchSignal::Rescan{}};

/// Feeds `outcome` to a filter made by `make` on the watcher's own thread, and gives what it sent.
template <class Make>
std::vector<WatchSignal> signals_of(Make make, const WatchOutcome& outcome) {
  auto [tx, rx] = base::async::mpsc::unbounded_channel<WatchSignal>();
  {
    // The filter lives in this scope, and the join guarantees that it has finished before the
    // channel is drained.
    auto filter = make(std::move(tx));
    std::thread watcher([&] { filter(outcome); });
    watcher.join();
  }
  // Reading without waiting is enough here: all signals are already queued, and an empty list
  // means that the filter stayed silent.
  std::vector<WatchSignal> out;
  while (auto s = rx.try_recv()) out.push_back(std::move(*s));
  return out;
}

WatchOutcome event(Kind kind, std::vector<fs::path> paths, bool rescan = false) { return WatchEvent{kind, std::move(paths), rescan}; }

TEST(NotesWatchFilter, KeepsNotesUnderTheFirstRootAndNotebookSettingsAnywhere) {
  // The roots are chosen for their edges: "/n/a/inner" lies within "/n/a", so one path can match
  // twice, and "/n/b/" ends in a separator, which gives an empty last name that matching has to
  // skip.
  auto notes = [](WatchSignalSender tx) { return notes_watch_filter({"/n/a", "/n/a/inner", "/n/b/"}, std::move(tx)); };
  struct Case {
    const char* name;
    WatchOutcome outcome;
    std::vector<WatchSignal> want;
  };
  // Roots are compared name by name, so "/n/ab/x.md" is not under "/n/a" although the text begins
  // alike. The ignorable names are tested against the last name alone, which is why "/n/a/vendor"
  // is dropped but "/n/a/vendor/x.md" is kept. A dropped-events flag replaces the signals of both
  // paths with a single rescan.
  const std::vector<Case> cases = {
      {"a note", event(Kind::modify, {"/n/a/x.md"}), {note("/n/a/x.md")}},
      {"only read", event(Kind::access, {"/n/a/x.md", "/n/a/.olva/notebook.toml"}), {}},
      {"settings under no root", event(Kind::modify, {"/else/.olva/notebook.toml"}), {kNotebooks}},
      {"a folder merely ending in .olva", event(Kind::modify, {"/n/a/x.olva/notebook.toml"}), {note("/n/a/x.olva/notebook.toml")}},
      {"a dot entry", event(Kind::create, {"/n/a/.draft.md"}), {}},
      {"the files record", event(Kind::create, {"/n/a/.hidden/.olva-files.json"}), {note("/n/a/.hidden/.olva-files.json")}},
      {"ignorable names", event(Kind::create, {"/n/a/target", "/n/a/vendor", "/n/a/node_modules"}), {}},
      {"only the last name counts", event(Kind::create, {"/n/a/vendor/x.md", "/n/a/.git/y.md"}),
       {note("/n/a/vendor/x.md"), note("/n/a/.git/y.md")}},
      {"case matters", event(Kind::create, {"/n/a/Node_Modules"}), {note("/n/a/Node_Modules")}},
      {"under no root", event(Kind::remove, {"/n/ab/x.md", "/m/x.md"}), {}},
      {"the root itself", event(Kind::other, {"/n/b"}), {note("/n/b")}},
      {"under two roots: one signal", event(Kind::any, {"/n/a/inner/x.md"}), {note("/n/a/inner/x.md")}},
      {"two paths, in order", event(Kind::remove, {"/n/b/2.md", "/n/a/1.md"}), {note("/n/b/2.md"), note("/n/a/1.md")}},
      {"no file name", event(Kind::modify, {"/n/a/x/"}), {}},
      {"dropped events", event(Kind::modify, {"/n/a/x.md", "/n/b/y.md"}, true), {kRescan}},
      {"watcher error", base::fail(base::ErrorKind::io, "inotify gone"), {kRescan}},
  };
  // The case's name is printed on failure, since the loop shares one line for all rows.
  for (const auto& c : cases) EXPECT_EQ(signals_of(notes, c.outcome), c.want) << c.name;
  // A name that is not UTF-8 is still a note: the path goes on unchanged.
  EXPECT_EQ(signals_of(notes, event(Kind::create, {"/n/a/\xff.md"})), (std::vector{note("/n/a/\xff.md")}));
}

TEST(AccountWatchFilter, KeepsTheAccountFilesByTheirExactNames) {
  auto account = [](WatchSignalSender tx) { return account_watch_filter(std::move(tx)); };
  // One signal per matching path, with no merging, and the folder plays no part.
  EXPECT_EQ(signals_of(account, event(Kind::modify, {"/h/profiles/current", "/x/session.json", "/p/device.key"})),
            (std::vector{kAccount, kAccount, kAccount}));
  // Near misses: different case, an added suffix, a name that is not UTF-8, and "/p/current/",
  // whose trailing separator leaves it without a file name.
  EXPECT_TRUE(signals_of(account, event(Kind::modify, {"/p/Session.json", "/p/session.json.tmp", "/p/device.key~",
                                                       "/p/\xff", "/p/current/"}))
                  .empty());
  EXPECT_TRUE(signals_of(account, event(Kind::access, {"/p/session.json"})).empty());
  // The rescan flag is looked at before the paths, so the matching file adds no signal of its own.
  EXPECT_EQ(signals_of(account, event(Kind::create, {"/p/session.json"}, true)), (std::vector{kRescan}));
  EXPECT_EQ(signals_of(account, base::fail(base::ErrorKind::io, "lost")), (std::vector{kRescan}));
}

TEST(WatchFilters, SendNothingAndFailNothingOnceTheSenderHasStopped) {
  auto [tx, rx] = base::async::mpsc::unbounded_channel<WatchSignal>();
  rx.close();
  // `tx` is copied here because the account filter below needs it too.
  auto filter = notes_watch_filter({"/n"}, tx);
  // Two matching paths mean two sends on the closed channel; the filter ignores the failed results
  // and goes on. The next two calls take the rescan and account routes the same way.
  filter(event(Kind::create, {"/n/a.md", "/n/b.md"}));
  filter(base::fail(base::ErrorKind::io, "lost"));
  account_watch_filter(tx)(event(Kind::create, {"/p/current"}));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace olva::core::acp
