/*
 * Exercises atomic writes and file locks on the real file system, with forked children as the
 * writer that dies and as the rival lock holder. Children are ended with SIGKILL, so none of their
 * own clean-up runs, and are then reaped with waitpid.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/testing/temp.h"

namespace olva::base {
namespace {
namespace fs = std::filesystem;

using base::testing::TempDir;

TEST(AtomicWrite, ReplacesWholeAndSetsMode) {
  TempDir d;
  // "sub" does not exist yet, so the first write also covers the creation of parent folders.
  auto p = d.path() / "sub" / "state.json";
  ASSERT_TRUE(write_file_atomic(p, "first", {.mode = 0600}));
  ASSERT_TRUE(write_file_atomic(p, "second", {.mode = 0600}));
  EXPECT_EQ(*read_file(p), "second");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary siblings are left behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(p.parent_path())) { (void)e; ++n; }
  EXPECT_EQ(n, 1);
}

TEST(AtomicWrite, MissingFileReadsAsNotFound) {
  TempDir d;
  auto r = read_file(d.path() / "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::not_found);
  auto opt = read_file_if_exists(d.path() / "nope");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
}

// A writer killed at any moment leaves the old content or the new content, never a torn or missing file.
TEST(AtomicWrite, KilledWriterNeverTearsTheFile) {
  TempDir d;
  auto p = d.path() / "data";
  // Each content repeats a single letter at the same length, so a mixture or a short file matches
  // neither.
  std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(write_file_atomic(p, a));
  // The delay before the kill is 200 + (round * 397) % 3000 microseconds: 200 in round 0, 597 in
  // round 1, 376 in round 8. This spreads the kills over different stages of a write.
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must never leave this loop, or it would carry on running the parent's tests.
      for (;;) {
        (void)write_file_atomic(p, b);
        (void)write_file_atomic(p, a);
      }
    }
    ::usleep(200 + (round * 397) % 3000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The file was written before the first fork, so a missing file is a failure too.
    auto got = read_file(p);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got == a || *got == b) << "torn file of " << got->size() << " bytes";
  }
}

TEST(FileLock, HeldByAnotherProcessTimesOutClearly) {
  TempDir d;
  auto lock = FileLock::sibling(d.path() / "organization");
  EXPECT_EQ(lock.filename(), "organization.lock");
  // The child reports through this pipe once it has tried for the lock, so the parent doesn't
  // start timing too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = FileLock::acquire(lock, std::chrono::seconds(5));
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::sleep(30);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto t0 = std::chrono::steady_clock::now();
  auto r = FileLock::acquire(lock, std::chrono::milliseconds(200));
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timed_out);
  EXPECT_NE(r.error().message.find(lock.string()), std::string::npos);
  // Only the lower bound is checked, because a busy machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  auto none = FileLock::try_acquire(lock);
  // A held lock is a successful result with an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The holder's death frees the lock.
  auto after = FileLock::acquire(lock, std::chrono::seconds(2));
  EXPECT_TRUE(after);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace olva::base
