/*
 * Builds small fake home folders on disk, runs the store scan over them and compares the threads,
 * project roots and warnings that come back. The fixture owns a temporary folder; write puts
 * transcripts and index files into it, and sqlite fills databases through the sqlite3 program,
 * which must be on the path. Each test lays out its files first and scans afterwards, since a scan
 * reports what is on disk at that moment. Transcripts, the name index and the database describe
 * the same ids on purpose, so the expectations show which source wins. The last test calls the
 * small readers directly, without a folder.
 */
#include "core/conversation/codex_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/json/parse.h"
#include "base/testing/temp.h"

namespace olva::core::conversation {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Makes a 36-character id that differs in its final character, so a test can name a thread by one
// letter.
std::string id(char last) { return std::string("00000000-0000-0000-0000-00000000000") + last; }

// Creates the parent folders first, because ofstream does not. Binary mode keeps the "\r\n" and
// the missing final line breaks just as the test spells them.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The timestamp is 1735787045678 in milliseconds since the epoch, the created_ms expected further
// down.
const std::string kMeta = R"({"type":"session_meta","payload":{"cwd":"/work/d","timestamp":"2025-01-02T03:04:05.678Z"}})";

// The message goes into the JSON text unescaped, so a caller that wants a line break inside it
// must pass the two characters \n, written "\\n" in C++.
std::string user_line(const std::string& message) {
  return R"({"type":"event_msg","payload":{"type":"user_message","message":")" + message + R"("}})";
}

/// Runs the sqlite3 program on `db` with `sql` on its standard input.
void sqlite(const fs::path& db, const std::string& sql) {
  // The SQL goes through a file next to the database, so the quotes inside it need no shell
  // escaping. A failed ASSERT leaves just this helper; the calling test goes on.
  auto script = db.string() + ".sql";
  write(script, sql);
  std::string cmd = "sqlite3 '" + db.string() + "' < '" + script + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << sql;
  fs::remove(script);
}

// The INSERT statements list their values without column names, so their order depends on this
// column order.
const char* kThreadsTable =
    "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, name TEXT, created_at INTEGER, updated_at INTEGER, "
    "created_at_ms INTEGER, archived INTEGER, is_pinned INTEGER, source TEXT, preview TEXT);\n";

class CodexStore : public ::testing::Test {
 protected:
  TempDir home_;
  fs::path h() { return home_.path(); }
  // The archived flag picks the top folder alone; the dated folders below it are the same, so one
  // file name can exist in both trees.
  fs::path session(const std::string& name, bool archived = false) {
    return h() / (archived ? "archived_sessions" : "sessions") / "2025" / "01" / "02" / name;
  }
  CodexStoreScan scan() { return scan_codex_store(h()); }
};

TEST_F(CodexStore, ReadsThreadsFromTheDatabaseAndTheirTranscripts) {
  // Known to the database: listed from its row without opening the transcript (which is garbage).
  write(session("rollout-2025-01-02T03-04-05-" + id('a') + ".jsonl"), "not json at all");
  write(session("rollout-x-" + id('b') + ".jsonl"), kMeta + "\n" + user_line("hidden") + "\n");  // empty preview
  write(session("rollout-x-" + id('c') + ".jsonl"), kMeta + "\n" + user_line("sub") + "\n");     // a sub-agent's
  // The file lies under "sessions", yet the row has archived set to 1, and the thread is expected
  // as archived: the row decides, not the folder.
  write(session("rollout-x-" + id('i') + ".jsonl"), "x");                                        // archived by its row
  // Only transcripts.
  write(session("rollout-x-" + id('d') + ".jsonl"), kMeta + "\n" + R"({"type":"response_item"})" + "\n" +
                                                        user_line("  \\n  first line  \\nmore") + "\n");
  write(session("rollout-x-" + id('e') + ".jsonl"), kMeta + "\n" + user_line("from the transcript"));  // no line break
  write(session("rollout-x-" + id('f') + ".jsonl"), kMeta + "\n");  // only its meta
  // The payload has no cwd and no row knows this id, so the thread is left out and a warning names
  // it.
  write(session("rollout-x-" + id('g') + ".jsonl"), R"({"type":"session_meta","payload":{}})" "\nx\n");
  write(session("rollout-x-" + id('h') + ".jsonl", true), kMeta + "\n{}\n");
  write(session("rollout-x-" + id('d') + ".jsonl", true), kMeta + "\n{}\n");  // the same id again
  // Names that are not transcripts.
  write(session("other-x-" + id('j') + ".jsonl"), kMeta + "\n{}\n");
  // The part after "rollout-" has 35 characters, one fewer than an id needs.
  write(session("rollout-" + std::string(35, 'k') + ".jsonl"), kMeta + "\n{}\n");
  write(session("rollout-x-" + id('l') + ".json"), kMeta + "\n{}\n");
  // The index gives a name to a thread without a row and competes with the row of another. It also
  // mixes a "\r\n" ending, padded text and a line that is not JSON, none of which may stop the
  // lines around it from being read.
  write(h() / "session_index.jsonl", R"({"id":")" + id('e') + R"(","thread_name":"  Indexed E "})" "\r\n" R"({"id":")" +
                                         id('a') + R"(","thread_name":"index loses to the row"})" "\nnot json\n");
  // The highest number must win by value: 12 is above 7, although "7" sorts after "12" as text.
  // Opening this file instead would lose the rows.
  write(h() / "state_7.sqlite", "an older database, not a database at all");
  sqlite(h() / "state_12.sqlite",
         std::string(kThreadsTable) +
             "INSERT INTO threads VALUES ('" + id('a') + "', '/a', 'Row title', 'Row name', 100, 200, 1500, 0, 1, 'cli', 'p');\n"
             "INSERT INTO threads VALUES ('" + id('b') + "', '/b', 't', NULL, 1, 2, NULL, 0, 0, 'cli', '');\n"
             "INSERT INTO threads VALUES ('" + id('c') + "', '/c', 't', NULL, 1, 2, NULL, 0, 0, '{\"subagent\":{\"x\":1}}', NULL);\n"
             "INSERT INTO threads VALUES ('" + id('i') + "', '/i', '  ', NULL, 7, 8, NULL, 1, NULL, 'cli', NULL);\n"
             "CREATE TABLE projects (id INTEGER, name TEXT);\n"
             "CREATE TABLE project_roots (project_id INTEGER, position INTEGER, path TEXT);\n"
             "INSERT INTO projects VALUES (1, 'Olva'), (2, '   ');\n"
             "INSERT INTO project_roots VALUES (2, 0, '/p2'), (1, 1, '/p1b'), (1, 0, '/p1a'), (1, 2, NULL);\n");

  auto got = scan();
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.warnings, std::vector<std::string>{"Could not tell which folder Codex thread " + id('g') + " ran in"});
  // Roots follow the project id and then the position, not the order of insertion. The row with a
  // NULL path yields nothing, and the blank project name becomes no name.
  EXPECT_EQ(got.projects, (std::vector<CodexProjectRoot>{{"/p1a", "Olva"}, {"/p1b", "Olva"}, {"/p2", std::nullopt}}));
  std::map<std::string, std::vector<CodexThread>> by_id;
  for (const auto& t : got.threads) by_id[t.id].push_back(t);
  // The five are a, d, e, h and i. The empty preview (b), the sub-agent (c), the transcript with
  // just its meta (f) and the one without a folder (g) are not listed.
  EXPECT_EQ(by_id.size(), 5u);
  // created_at_ms (1500) is preferred to created_at (100 seconds), while updated_at has no such
  // column and is scaled from 200 seconds to 200000. The name column beats both the title and the
  // index.
  EXPECT_EQ(by_id[id('a')], (std::vector<CodexThread>{{id('a'), "Row name", "/a", 1500, 200000, false, true}}));
  // Without created_at_ms the 7 seconds become 7000. The blank title ends up empty, and a NULL
  // is_pinned counts as not pinned.
  EXPECT_EQ(by_id[id('i')], (std::vector<CodexThread>{{id('i'), "", "/i", 7000, 8000, true, false}}));
  ASSERT_EQ(by_id[id('d')].size(), 2u);
  // The same id in both trees stays two threads, the one under "sessions" first.
  const auto& d = by_id[id('d')][0];
  // The message opens with a blank line; the title is its first line with text, trimmed.
  EXPECT_EQ(d.title, "first line");
  EXPECT_EQ(d.cwd, "/work/d");
  EXPECT_EQ(d.created_ms, 1735787045678);
  // No fixture line gives an update time, so just a lower bound can be checked.
  EXPECT_GT(d.updated_ms, 1735787045678);
  EXPECT_FALSE(d.archived);
  EXPECT_TRUE(by_id[id('d')][1].archived);
  ASSERT_EQ(by_id[id('e')].size(), 1u);
  EXPECT_EQ(by_id[id('e')][0].title, "Indexed E");
  ASSERT_EQ(by_id[id('h')].size(), 1u);
  EXPECT_TRUE(by_id[id('h')][0].archived);
  // One line after the meta is enough to be listed, even when it holds no user message to take a
  // title from.
  EXPECT_EQ(by_id[id('h')][0].title, "");
}

TEST_F(CodexStore, AnUnusableDatabaseLeavesTheTranscriptsToTell) {
  write(session("rollout-x-" + id('a') + ".jsonl"), kMeta + "\n" + user_line("read from the transcript") + "\n");
  // The table lacks the source column, so its row must not be used even though id, cwd and title
  // could be read. Title and folder then come from the transcript.
  sqlite(h() / "state_3.sqlite",
         "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, created_at INTEGER, updated_at INTEGER, archived INTEGER);\n"
         "INSERT INTO threads VALUES ('" + id('a') + "', '/a', 'Row', 1, 2, 0);\n");
  auto got = scan();
  EXPECT_EQ(got.warnings, std::vector<std::string>{
                              "Could not read Codex's database (its threads have no source column), so pinned threads and "
                              "the Codex app's projects were left out. Its threads were read from their transcripts."});
  ASSERT_EQ(got.threads.size(), 1u);
  EXPECT_EQ(got.threads[0].title, "read from the transcript");
  EXPECT_EQ(got.threads[0].cwd, "/work/d");

  // A file that is no database at all: the same sentence with SQLite's reason.
  fs::remove(h() / "state_3.sqlite");
  write(h() / "state_4.sqlite", std::string(4096, 'x'));
  got = scan();
  ASSERT_EQ(got.warnings.size(), 1u);
  // Only the start is compared, because the rest of the sentence is already pinned down above.
  EXPECT_TRUE(got.warnings[0].starts_with("Could not read Codex's database (file is not a database)")) << got.warnings[0];
  EXPECT_EQ(got.threads.size(), 1u);
}

TEST_F(CodexStore, OnlyNumberedDatabasesAreReadAndTheStoreIsNeverWritten) {
  write(session("rollout-x-" + id('a') + ".jsonl"), kMeta + "\n{}\n");
  // These have no digits, a sign without digits, no underscore, a number beyond 32 bits, and a
  // letter after the digit. Opening one would give a warning, as the previous test shows, so an
  // empty warning list proves they were passed over.
  for (const char* name : {"state_.sqlite", "state_+.sqlite", "state.sqlite", "state_99999999999.sqlite", "state_1a.sqlite"})
    write(h() / name, "never read");
  // A folder's modification time changes when an entry is added or removed, so comparing it later
  // shows whether the scan created or deleted something there.
  auto before = fs::last_write_time(h() / "sessions");
  auto got = scan();
  EXPECT_TRUE(got.warnings.empty()) << got.warnings[0];
  EXPECT_EQ(got.threads.size(), 1u);

  // A plus sign before the digits is accepted as a number. The row says "/db" and the transcript
  // "/work/d", which tells the two sources apart.
  sqlite(h() / "state_+5.sqlite", std::string(kThreadsTable) + "INSERT INTO threads VALUES ('" + id('a') +
                                      "', '/db', 't', NULL, 1, 2, NULL, 0, 0, 'cli', 'p');\n");
  auto size = fs::file_size(h() / "state_+5.sqlite");
  got = scan();
  ASSERT_EQ(got.threads.size(), 1u);
  EXPECT_EQ(got.threads[0].cwd, "/db");
  EXPECT_EQ(fs::file_size(h() / "state_+5.sqlite"), size);
  // SQLite can leave -wal and -shm files beside a database it opens; a scan that only reads must
  // not create them.
  EXPECT_FALSE(fs::exists(h() / "state_+5.sqlite-wal"));
  EXPECT_FALSE(fs::exists(h() / "state_+5.sqlite-shm"));
  EXPECT_EQ(fs::last_write_time(h() / "sessions"), before);
}

TEST_F(CodexStore, AMissingStoreIsNotFound) {
  auto got = scan_codex_store(h() / "absent");
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.warnings.empty());
  got = scan();  // an empty home folder is a store
  EXPECT_TRUE(got.found);
  EXPECT_TRUE(got.warnings.empty());
}

TEST_F(CodexStore, AnUnreadableFolderIsTold) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directories(h() / "sessions");
  fs::permissions(h() / "sessions", fs::perms::none);
  auto got = scan();
  // Access is given back before the check, so the temporary folder can be removed whatever the
  // result.
  fs::permissions(h() / "sessions", fs::perms::owner_all);
  EXPECT_EQ(got.warnings, std::vector<std::string>{"Could not read " + (h() / "sessions").string() +
                                                   ": Permission denied (os error 13)"});
}

TEST(CodexStoreReaders, IndexSourcesAndNames) {
  // A later line for the same id replaces the earlier one, so "a" ends as "y". A blank name and an
  // id that is not a string are dropped, and the last line counts without a line break.
  auto names = read_session_index("{\"id\":\"a\",\"thread_name\":\" x \"}\r\n{\"id\":\"a\",\"thread_name\":\"y\"}\n"
                                  "{\"id\":\"b\",\"thread_name\":\"   \"}\n{\"id\":3,\"thread_name\":\"z\"}\n{\"id\":\"c\",\"thread_name\":\"w\"}");
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "y"}, {"c", "w"}}));
  // The key alone decides, even with null as its value. A string is accepted when its text parses
  // to such an object; the bare word "subagent" does not.
  EXPECT_TRUE(is_subagent_source(*base::json::parse(R"({"subagent":null})")));
  EXPECT_TRUE(is_subagent_source(base::json::Value(R"({"subagent":"x"})")));
  EXPECT_FALSE(is_subagent_source(base::json::Value("subagent")));
  EXPECT_FALSE(is_subagent_source(base::json::Value("{broken")));
  EXPECT_FALSE(is_subagent_source(*base::json::parse(R"({"other":1})")));
  EXPECT_TRUE(is_plain_name("abc-DEF_09"));
  // Letters and digits outside ASCII count as plain, whereas a space, a dot or an empty name does
  // not.
  EXPECT_TRUE(is_plain_name("日本語٣"));
  EXPECT_FALSE(is_plain_name(""));
  EXPECT_FALSE(is_plain_name("a b"));
  EXPECT_FALSE(is_plain_name("a.b"));
}

}  // namespace
}  // namespace olva::core::conversation
