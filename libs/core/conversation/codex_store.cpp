/*
 * Builds the list of importable threads by walking the transcript files and filling in each one
 * from the best source at hand. The scan first collects the files, then the names in the session
 * index, then the rows of the newest database, which is copied to a private folder and read there
 * under a time limit. The transcripts decide which threads exist: a database row without a file
 * yields nothing, while a file without a row is described from its own first lines. A failing
 * source adds a warning and the scan goes on with what the others gave.
 */
#include "core/conversation/codex_store.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <utf8proc.h>

#include <chrono>
#include <fstream>
#include <set>

#include "base/json/parse.h"
#include "base/text.h"
#include "core/common/history_entry.h"

namespace olva::core::conversation {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

/// How long the database copy may be read in all; a slow or huge copy is given up.
constexpr auto kDatabaseLimit = std::chrono::seconds(10);
constexpr std::size_t kHeadChunk = 64 * 1024;
// Bounds the work per transcript: at most 16 full chunks of 64 KiB are read, however long the
// conversation is.
constexpr std::size_t kHeadLimit = 1024 * 1024;
// Counts the newline too, so the longest line that is still parsed has 262143 bytes.
constexpr std::size_t kLineLimit = 256 * 1024;
constexpr std::size_t kTitleChars = 200;

std::string could_not_read(const fs::path& path, const std::error_code& ec) {
  return "Could not read " + path.string() + ": " + base::os_error_message(ec.value());
}

std::string database_warning(const std::string& reason) {
  return "Could not read Codex's database (" + reason +
         "), so pinned threads and the Codex app's projects were left out. Its threads were read from their "
         "transcripts.";
}

/// The first line that is not blank, trimmed and cut to 200 characters; empty when all are blank.
std::string title_of(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = base::trim_unicode_space(text.substr(0, nl));
    if (!line.empty()) return std::string(base::first_scalars(line, kTitleChars));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

// Turns a blank name into no name, so that callers test one case only; a name that is kept is not
// trimmed here.
std::optional<std::string> non_blank(std::optional<std::string> name) {
  if (name && base::trim_unicode_space(*name).empty()) return std::nullopt;
  return name;
}

// --- the database copy ---------------------------------------------------------------------

struct Db {
  sqlite3* handle = nullptr;
  // past_deadline reads this through a raw pointer to the Db, so the object must stay where it is
  // while its handle is in use.
  std::chrono::steady_clock::time_point deadline;
  ~Db() {
    // sqlite3_close refuses to close while a statement is unfinalized, so a Statement has to be
    // destroyed before its Db. Declaring it later, or in an inner scope, ensures that.
    if (handle) sqlite3_close(handle);
  }
  std::string error() const { return sqlite3_errmsg(handle); }
};

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() {
    if (handle) sqlite3_finalize(handle);
  }
};

base::Result<void> db_fail(const Db& db) { return base::fail(base::ErrorKind::io, db.error()); }

base::Result<void> prepare(Db& db, Statement& st, const char* sql, const char* parameter = nullptr) {
  if (sqlite3_prepare_v2(db.handle, sql, -1, &st.handle, nullptr) != SQLITE_OK) return db_fail(db);
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the parameter must
  // outlive the statement. The callers here pass string literals.
  if (parameter && sqlite3_bind_text(st.handle, 1, parameter, -1, SQLITE_STATIC) != SQLITE_OK) return db_fail(db);
  return {};
}

/// Steps to the next row: true for a row, false at the end.
base::Result<bool> step(Db& db, Statement& st) {
  int rc = sqlite3_step(st.handle);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Running past the deadline also ends here, as an interrupted step. Callers pass the failure on
  // at once, so rows read up to then are dropped and no partial table is returned.
  return base::fail(base::ErrorKind::io, db.error());
}

std::optional<std::string> column_text(Statement& st, int i) {
  if (sqlite3_column_type(st.handle, i) == SQLITE_NULL) return std::nullopt;
  // The text is fetched before its byte count because fetching may convert the value, and the
  // count has to be that of the converted text. Using the count also keeps NUL bytes inside the
  // value.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.handle, i));
  return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.handle, i)));
}

std::optional<std::int64_t> column_int(Statement& st, int i) {
  // NULL is kept apart from 0, so a caller can fall back to another column only when there really
  // is no value.
  if (sqlite3_column_type(st.handle, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(st.handle, i);
}

base::Result<std::set<std::string>> table_columns(Db& db, const char* table) {
  Statement st;
  OLVA_TRY(prepare(db, st, "SELECT name FROM pragma_table_info(?1)", table));
  std::set<std::string> names;
  while (OLVA_TRY(step(db, st)))
    if (auto name = column_text(st, 0)) names.insert(*name);
  return names;
}

base::Result<int> count_query(Db& db, const char* sql, const char* parameter) {
  Statement st;
  OLVA_TRY(prepare(db, st, sql, parameter));
  if (!OLVA_TRY(step(db, st))) return 0;
  return static_cast<int>(sqlite3_column_int64(st.handle, 0));
}

base::Result<int> count_project_name_columns(Db& db) {
  // Gives 2 only when projects has both columns; a missing table counts as 0, so one number
  // answers whether the join with project names can be made.
  return count_query(db, "SELECT count(*) FROM pragma_table_info(?1) WHERE name IN ('id', 'name')", "projects");
}

base::Result<int> count_project_roots_tables(Db& db) {
  return count_query(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", "project_roots");
}

// Reads columns by position, so the numbers must match the order of the SELECT in
// read_database_copy: 0 is id, 4 and 5 are the times in seconds, 6 and 7 those in milliseconds, 10
// is source and 11 preview. A repeated id keeps its last row.
base::Result<std::map<std::string, CodexThreadRow>> read_codex_thread_rows(Db& db, Statement& st) {
  std::map<std::string, CodexThreadRow> rows;
  while (OLVA_TRY(step(db, st))) {
    CodexThreadRow row;
    std::string id = column_text(st, 0).value_or("");
    row.cwd = column_text(st, 1).value_or("");
    row.title = column_text(st, 2).value_or("");
    row.name = column_text(st, 3);
    // Prefers the millisecond column and otherwise scales the seconds: NULL with 1700000000 gives
    // 1700000000000. If both are NULL the time is 0.
    auto ms = [&](int ms_column, int seconds_column) {
      if (auto v = column_int(st, ms_column)) return *v;
      if (auto v = column_int(st, seconds_column)) return *v * 1000;
      return std::int64_t{0};
    };
    row.created_ms = ms(6, 4);
    row.updated_ms = ms(7, 5);
    row.archived = column_int(st, 8).value_or(0) != 0;
    row.pinned = column_int(st, 9).value_or(0) != 0;
    auto source = column_text(st, 10);
    // The column holds text, so it is wrapped as a JSON string and is_subagent_source parses the
    // object that may be written inside it.
    row.subagent = source && is_subagent_source(json::Value(*source));
    auto preview = column_text(st, 11);
    // Only a preview that is present and empty counts against the thread. NULL, which is also what
    // a table without that column yields, counts as having one.
    row.has_preview = !preview || !preview->empty();
    rows.insert_or_assign(std::move(id), std::move(row));
  }
  return rows;
}

base::Result<std::vector<CodexProjectRoot>> read_codex_project_roots(Db& db, Statement& st) {
  std::vector<CodexProjectRoot> roots;
  while (OLVA_TRY(step(db, st))) {
    auto path = column_text(st, 0);
    if (!path) continue;
    roots.push_back({std::move(*path), non_blank(column_text(st, 1))});
  }
  return roots;
}

struct DatabaseRead {
  std::map<std::string, CodexThreadRow> rows;
  std::vector<CodexProjectRoot> projects;
};

// SQLite calls this while a statement runs, and a nonzero result interrupts the statement. The
// steady clock keeps changes of the system time from stretching or cutting the limit.
int past_deadline(void* context) {
  return std::chrono::steady_clock::now() > static_cast<Db*>(context)->deadline ? 1 : 0;
}

base::Result<DatabaseRead> read_database_copy(const fs::path& copy) {
  Db db;
  db.deadline = std::chrono::steady_clock::now() + kDatabaseLimit;
  // The copy is ours alone, yet opened read-only: nothing here has a reason to write.
  int rc = sqlite3_open_v2(copy.c_str(), &db.handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle, which carries the fuller message and is closed
    // by ~Db; without one, only the code can be put into words.
    std::string reason = db.handle ? db.error() : sqlite3_errstr(rc);
    return base::fail(base::ErrorKind::io, reason);
  }
  sqlite3_busy_timeout(db.handle, 2000);
  // The handler runs about every 1000 virtual machine instructions, so even a long query that
  // returns no row meets the deadline.
  sqlite3_progress_handler(db.handle, 1000, past_deadline, &db);

  // The columns are read first because the table may lack some of them: a missing required column
  // ends the read with a clear reason, and a missing optional one is replaced below.
  auto columns = OLVA_TRY(table_columns(db, "threads"));
  for (const char* required : {"id", "cwd", "title", "created_at", "updated_at", "archived", "source"})
    if (!columns.contains(required))
      return base::fail(base::ErrorKind::invalid_input, std::string("its threads have no ") + required + " column");
  // Putting the literal NULL in place of a missing column keeps every later column at its
  // position, on which read_codex_thread_rows relies.
  auto optional = [&](const char* column) { return columns.contains(column) ? std::string(column) : std::string("NULL"); };
  // Every name in the statement is one of ours; the table gives only which of them exist.
  std::string select = "SELECT id, cwd, title, " + optional("name") + ", created_at, updated_at, " + optional("created_at_ms") +
                       ", " + optional("updated_at_ms") + ", archived, " + optional("is_pinned") + ", source, " +
                       optional("preview") + " FROM threads";
  DatabaseRead read;
  {
    Statement st;
    OLVA_TRY(prepare(db, st, select.c_str()));
    read.rows = OLVA_TRY(read_codex_thread_rows(db, st));
  }
  if (OLVA_TRY(count_project_roots_tables(db)) >= 1) {
    // The left join keeps a root whose project has no row, with a NULL name. If projects lacks id
    // or name, the second query still delivers the paths, in the same order.
    const char* sql = OLVA_TRY(count_project_name_columns(db)) == 2
                          ? "SELECT r.path, p.name FROM project_roots r LEFT JOIN projects p ON p.id = r.project_id "
                            "ORDER BY r.project_id, r.position"
                          : "SELECT path, NULL FROM project_roots ORDER BY project_id, position";
    Statement st;
    OLVA_TRY(prepare(db, st, sql));
    read.projects = OLVA_TRY(read_codex_project_roots(db, st));
  }
  return read;
}

/// A private folder in the system's temporary folder, removed with what it holds.
struct PrivateFolder {
  fs::path path;
  ~PrivateFolder() {
    std::error_code ec;
    // An empty path means that no folder was made, so there is nothing to remove.
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

/// The current database file: "state_" N ".sqlite", the largest N (one optional "+", decimal
/// digits, fitting 32 bits); the first listed on equal values.
base::Result<std::optional<fs::path>> find_database(const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return base::fail(base::ErrorKind::io, base::os_error_message(ec.value()));
  std::optional<std::pair<std::uint64_t, fs::path>> best;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("state_") || !name.ends_with(".sqlite")) continue;
    // Cuts off the 6 characters of "state_" and the 7 of ".sqlite": "state_12.sqlite" has 15
    // characters and leaves the 2 of "12". "state_.sqlite" leaves nothing and is skipped below.
    std::string_view number = std::string_view(name).substr(6, name.size() - 6 - 7);
    if (number.starts_with('+')) number.remove_prefix(1);
    // Ten digits are enough for 4294967295, the largest value accepted, and keep the sum below far
    // from overflowing 64 bits. Leading zeros count towards the ten.
    if (number.empty() || number.size() > 10) continue;
    std::uint64_t n = 0;
    bool digits = true;
    for (char c : number) {
      if (c < '0' || c > '9') digits = false;
      else n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits || n > 0xffffffffULL) continue;
    // Compares as numbers, so state_10 beats state_9, which a comparison of the names would get
    // wrong. The strict comparison leaves the first of equal values in place.
    if (!best || n > best->first) best.emplace(n, it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as it would
  // after a full listing and only ec tells the two apart.
  if (ec) return base::fail(base::ErrorKind::io, base::os_error_message(ec.value()));
  if (!best) return std::optional<fs::path>{};
  return std::optional<fs::path>(best->second);
}

base::Result<DatabaseRead> read_database(const fs::path& database) {
  // Declared first so that it is destroyed last: the folder goes away on every return, after
  // read_database_copy has closed the copy inside it.
  PrivateFolder folder;
  std::string templ = (fs::temp_directory_path() / "olva-codex-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in templ, so the path is taken from it only after
  // the call succeeds.
  if (!::mkdtemp(templ.data())) return base::fail(base::os_error("could not make a private folder", errno));
  folder.path = templ;
  // The log is copied before the database. In the other order a checkpoint between the two copies
  // could move pages into the file already copied and restart the log, and those pages would be in
  // neither copy. A missing log is normal. Its name must be the database's plus "-wal", or SQLite
  // will not find it.
  auto log = copy_file_to(database.string() + "-wal", folder.path / "state.sqlite-wal");
  if (!log && log.error().kind != base::ErrorKind::not_found) return std::unexpected(log.error());
  OLVA_TRY(copy_file_to(database, folder.path / "state.sqlite"));
  return read_database_copy(folder.path / "state.sqlite");
}

// --- transcripts ---------------------------------------------------------------------------

struct Head {
  // Holds the payload of the first session_meta line; until it is set, other lines are ignored.
  std::optional<json::Value> meta;
  bool content = false;
  std::optional<std::string> title;
};

/// Feeds one line; true when reading may stop.
bool take_line(Head& head, std::string_view line, bool too_long) {
  // Set before the line is judged, so a line after the metadata counts as content even when it is
  // too long or does not parse.
  if (head.meta) head.content = true;
  if (too_long) return false;
  auto value = json::parse(line);
  if (!value) return false;
  const auto* type = value->find("type");
  if (!head.meta) {
    if (type && type->is_string() && type->as_string() == "session_meta")
      if (const auto* payload = value->find("payload"); payload && payload->is_object()) head.meta = *payload;
    return false;
  }
  if (!type || !type->is_string() || type->as_string() != "event_msg") return false;
  const auto* payload = value->find("payload");
  const auto* kind = payload ? payload->find("type") : nullptr;
  if (!kind || !kind->is_string() || kind->as_string() != "user_message") return false;
  const auto* message = payload->find("message");
  if (!message || !message->is_string()) return false;
  // The first user message ends the reading even if it is blank; the title is then present but
  // empty.
  head.title = title_of(message->as_string());
  return true;
}

base::Result<Head> read_head(std::ifstream& in) {
  Head head;
  // Carries an unfinished line from one chunk to the next, since a line may begin in one and end
  // in another.
  std::string pending;
  bool pending_too_long = false;
  std::string chunk(kHeadChunk, '\0');
  std::size_t taken = 0;
  while (taken < kHeadLimit) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) {
      if (in.bad()) return base::fail(base::ErrorKind::io, "read failed");
      break;
    }
    taken += n;
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      auto nl = data.find('\n');
      auto piece = data.substr(0, nl);
      if (!pending_too_long) {
        if (pending.size() + piece.size() + 1 > kLineLimit) {
          // The rest of an overlong line is skipped without being stored, yet the line is still
          // reported once its newline comes, so that it can count as content.
          pending_too_long = true;
          pending.clear();
        } else {
          pending.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      if (take_line(head, pending, pending_too_long)) return head;
      pending.clear();
      pending_too_long = false;
    }
  }
  // Hands over a last line without a newline, or the one cut by the 1 MiB limit. A cut line will
  // hardly parse, but it still shows that there is content.
  if (!pending.empty() || pending_too_long) take_line(head, pending, pending_too_long);
  return head;
}

std::int64_t modified_ms(const fs::file_time_type& time) {
  // libstdc++ 12 has no clock_cast; the file clock's epoch is converted by hand.
  auto since = std::chrono::file_clock::to_sys(time).time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A file time before 1970 becomes 0 instead of a negative number.
  return ms < 0 ? 0 : ms;
}

}  // namespace

base::Result<void> collect_jsonl_files(const fs::path& folder, int depth, std::vector<std::pair<fs::path, bool>>& out,
                                       bool flag) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::fail(base::Error(base::errno_kind(ec.value()), base::os_error_message(ec.value()), ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // Looks at the entry itself and not at a link's target, which keeps the walk inside the folder
    // and out of link cycles.
    auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) continue;
    const auto& path = it->path();
    if (fs::is_directory(status)) {
      // An error in a subfolder ends the whole walk, but files appended before it stay in out, and
      // scan_codex_store goes on to use them.
      if (depth > 0) OLVA_TRY(collect_jsonl_files(path, depth - 1, out, flag));
      continue;
    }
    if (path.extension() == ".jsonl" && !path.stem().empty()) out.emplace_back(path, flag);
  }
  if (ec) return base::fail(base::Error(base::errno_kind(ec.value()), base::os_error_message(ec.value()), ec.value()));
  return {};
}

std::map<std::string, std::string> read_session_index(std::string_view text) {
  std::map<std::string, std::string> names;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    const auto* id = value->find("id");
    const auto* name = value->find("thread_name");
    if (!id || !id->is_string() || !name || !name->is_string()) continue;
    auto trimmed = base::trim_unicode_space(name->as_string());
    // A blank name is passed over and not stored, so it does not erase a name that an earlier line
    // gave the same id.
    if (trimmed.empty()) continue;
    names.insert_or_assign(id->as_string(), std::string(trimmed));
  }
  return names;
}

bool is_subagent_source(const json::Value& source) {
  if (source.is_object()) return source.find("subagent") != nullptr;
  // The test for "{" spares plain words a parse. Only one level is unwrapped: a string holding
  // another string is not a sub-agent.
  if (!source.is_string() || !source.as_string().starts_with('{')) return false;
  auto parsed = json::parse(source.as_string());
  return parsed && parsed->is_object() && parsed->find("subagent") != nullptr;
}

bool is_plain_name(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    auto len = base::utf8_char_at(text, i, cp);
    // A character that cannot be decoded makes the name unfit; going on with length 0 would also
    // repeat the same position forever.
    if (len == 0) return false;
    i += len;
    if (cp == '-' || cp == '_') continue;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
      case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
        continue;
      default:
        // Combining marks end here as well, so an é written as e plus U+0301 is refused while the
        // single character é is accepted.
        return false;
    }
  }
  return true;
}

base::Result<void> copy_file_to(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::fail(base::Error(base::errno_kind(ec.value()), base::os_error_message(ec.value()), ec.value()));
  return {};
}

CodexStoreScan scan_codex_store(const fs::path& home) {
  CodexStoreScan scan;
  std::vector<std::pair<fs::path, bool>> files;
  for (auto [folder, archived] : {std::pair{"sessions", false}, std::pair{"archived_sessions", true}}) {
    // Depth 4 reaches files up to four folders below the start. A missing folder is passed over in
    // silence; another failure gives a warning but still shows that a store is there.
    auto walked = collect_jsonl_files(home / folder, 4, files, archived);
    if (walked) scan.found = true;
    else if (walked.error().kind != base::ErrorKind::not_found) {
      scan.found = true;
      scan.warnings.push_back("Could not read " + (home / folder).string() + ": " + walked.error().message);
    }
  }
  std::error_code ec;
  // With no home folder and no transcripts the result stays empty, with found false and no
  // warning, so an absent store is not reported as a broken one.
  if (!fs::is_directory(home, ec) && !scan.found) return scan;
  scan.found = true;

  std::map<std::string, std::string> names;
  {
    const auto index = home / "session_index.jsonl";
    std::ifstream in(index, std::ios::binary);
    // Saved right after opening, before another call can change errno. It is looked at only if the
    // stream failed.
    const int open_error = errno;
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) scan.warnings.push_back(could_not_read(index, std::make_error_code(std::errc::io_error)));
      else names = read_session_index(text);
    } else if (open_error != ENOENT) {
      scan.warnings.push_back(could_not_read(index, std::error_code(open_error ? open_error : EIO, std::generic_category())));
    }
  }

  std::map<std::string, CodexThreadRow> rows;
  {
    auto database = find_database(home);
    // Three outcomes: a database that is read, no database, which counts as an empty read without
    // a warning, and a failure, whose reason goes into the warning below.
    base::Result<DatabaseRead> read = database ? (*database ? read_database(**database) : DatabaseRead{})
                                               : base::Result<DatabaseRead>(std::unexpected(database.error()));
    if (read) {
      rows = std::move(read->rows);
      scan.projects = std::move(read->projects);
    } else {
      scan.warnings.push_back(database_warning(read.error().message));
    }
  }

  for (const auto& [path, archived] : files) {
    const std::string stem = path.stem().string();
    // The id is the last 36 characters of the stem. The minimum of 44 is the prefix's 8 plus those
    // 36, so the cut cannot reach into the prefix.
    if (!stem.starts_with("rollout-") || stem.size() < 44) continue;
    std::string id = stem.substr(stem.size() - 36);
    // The cut counts bytes and may land inside a multi-byte character, which this check then
    // refuses along with dots and spaces.
    if (!is_plain_name(id)) continue;
    CodexThread thread{.id = id, .archived = archived};
    std::optional<std::string> transcript_title;
    const CodexThreadRow* row = nullptr;
    if (auto found = rows.find(id); found != rows.end()) row = &found->second;
    if (row) {
      // A sub-agent or a thread with an empty preview is left out on purpose, so no warning is
      // given. With a row at hand the transcript is not opened at all.
      if (row->subagent || !row->has_preview) continue;
      thread.cwd = row->cwd;
      thread.created_ms = row->created_ms;
      thread.updated_ms = row->updated_ms;
      // Either sign is enough: the folder the file lies in or the flag in the row.
      thread.archived = archived || row->archived;
      thread.pinned = row->pinned;
    } else {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        const int open_error = errno;
        scan.warnings.push_back(could_not_read(path, std::error_code(open_error ? open_error : EIO, std::generic_category())));
        continue;
      }
      auto time = fs::last_write_time(path, ec);
      if (ec) {
        scan.warnings.push_back(could_not_read(path, ec));
        continue;
      }
      auto head = read_head(in);
      if (!head) {
        scan.warnings.push_back(could_not_read(path, std::make_error_code(std::errc::io_error)));
        continue;
      }
      // A transcript without metadata, or with nothing after it, holds no conversation to import
      // and is skipped without a warning.
      if (!head->meta || !head->content) continue;
      if (const auto* source = head->meta->find("source"); source && is_subagent_source(*source)) continue;
      const auto mtime = modified_ms(time);
      if (const auto* cwd = head->meta->find("cwd"); cwd && cwd->is_string()) thread.cwd = cwd->as_string();
      // The file's modification time stands in for the creation time unless the metadata has a
      // timestamp that can be parsed.
      thread.created_ms = mtime;
      if (const auto* stamp = head->meta->find("timestamp"); stamp && stamp->is_string())
        if (auto ms = common::rfc3339_millis(stamp->as_string())) thread.created_ms = static_cast<std::int64_t>(*ms);
      thread.updated_ms = mtime;
      transcript_title = head->title;
    }
    std::optional<std::string> name;
    // The row's own name comes first, then the session index, then the row's title. The
    // transcript's title is used below when no name is left, and it exists only for threads
    // without a row.
    if (row && row->name) name = row->name;
    else if (auto named = names.find(id); named != names.end()) name = named->second;
    else if (row) name = row->title;
    name = non_blank(std::move(name));
    if (name) thread.title = title_of(*name);
    else if (transcript_title) thread.title = *transcript_title;
    // A thread without a folder cannot be placed, so it is dropped, but with a warning that names
    // its id.
    if (thread.cwd.empty()) {
      scan.warnings.push_back("Could not tell which folder Codex thread " + id + " ran in");
      continue;
    }
    scan.threads.push_back(std::move(thread));
  }
  return scan;
}

}  // namespace olva::core::conversation
