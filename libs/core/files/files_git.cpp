/*
 * Answers Git state, diff and search requests by running git and rg as child processes and turning
 * their output into protocol records. run_limited starts each program with a time limit and an
 * output cap. read_files_git asks for the repository's top first, because status names files
 * relative to it, then reads the status and, if a path was given, the diff of that one entry.
 * search_files_under runs rg once and either filters a list of names or joins JSON events into
 * hits with a line of context.
 */
#include "core/files/files_git.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/text.h"
#include "core/files/entry_paths.h"

namespace olva::core::files {

namespace fs = std::filesystem;
namespace json = base::json;
namespace proto = pane::protocol;
using base::async::Command;
using base::async::Output;
using base::async::Stdio;
using base::async::Task;

namespace {

/// Output of one program run we read at most (a diff or a listing larger than this is cut off
/// by failing, not buffered without end).
constexpr std::size_t kOutputLimit = 16u << 20;

// Takes the child by value, so the coroutine frame owns it for as long as the wait lasts.
Task<base::Result<Output>> collect(base::async::Child child) {
  co_return co_await child.wait_with_output(kOutputLimit);
}

// NUL ends each item, so "a\0b\0" gives two strings and no empty third. A last piece without its
// NUL is kept, and names with line breaks stay whole.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

/// "## main...origin/main [ahead 1]" and "## No commits yet on main" name the branch.
std::string branch_of(std::string_view header) {
  // "main...origin/main [ahead 1]" is cut at the dots, and "HEAD (no branch)" at the space. Git
  // allows neither ".." nor a space in a branch name, so the cuts do not shorten one.
  if (header.starts_with("## ")) header.remove_prefix(3);
  constexpr std::string_view kNoCommits = "No commits yet on ";
  if (header.starts_with(kNoCommits)) header.remove_prefix(kNoCommits.size());
  auto dots = header.find("...");
  if (dots != std::string_view::npos) header = header.substr(0, dots);
  auto space = header.find(' ');
  if (space != std::string_view::npos) header = header.substr(0, space);
  return std::string(header);
}

std::string status_letter(char c) { return c == ' ' ? std::string() : std::string(1, c); }

/// The lines of an untracked file as one wholly added difference.
proto::FileDiff new_file_diff(std::string path, const fs::path& file) {
  proto::FileDiff diff;
  diff.path = std::move(path);
  diff.is_new = true;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  std::uint32_t n = 0;
  // The count is tested before the read, so at most 5000 lines are taken and `added` counts just
  // those. A file that cannot be opened gives a difference without lines.
  while (n < 5000 && std::getline(in, line)) {
    ++n;
    diff.lines.push_back({proto::DiffTag::add, std::nullopt, n, base::valid_utf8(line)});
  }
  diff.added = n;
  return diff;
}

}  // namespace

Task<base::Result<Output>> run_limited(Command command, std::chrono::steady_clock::duration limit) {
  // With null as standard input the program cannot wait for, or use up, input meant for this
  // process.
  command.set_stdin(Stdio::null).set_stdout(Stdio::pipe).set_stderr(Stdio::pipe);
  auto child = command.spawn();
  if (!child) co_return std::unexpected(child.error());
  // Past the limit the wait is cancelled and the Child, dropped with it, kills its process group.
  co_return co_await base::async::with_timeout(limit, collect(std::move(*child)));
}

// Skips the header up to the first "@@", then numbers lines from the hunk's start values. After
// "@@ -3,2 +3,3 @@", a context line is 3 in both files, a removed line is then old 4, and two
// added lines are new 4 and 5. A removal advances the old counter, an addition the new one,
// context both.
proto::FileDiff parse_unified_diff(std::string path, const std::string& diff) {
  proto::FileDiff out;
  out.path = std::move(path);
  std::istringstream in(diff);
  std::string line;
  std::uint32_t old_no = 0, new_no = 0;
  bool in_hunk = false;
  while (std::getline(in, line)) {
    if (line.starts_with("new file mode")) out.is_new = true;
    if (line.starts_with("@@")) {
      // "@@ -a,b +c,d @@"
      unsigned a = 0, c = 0;
      std::sscanf(line.c_str(), "@@ -%u", &a);
      auto plus = line.find(" +");
      if (plus != std::string::npos) std::sscanf(line.c_str() + plus, " +%u", &c);
      old_no = a;
      new_no = c;
      in_hunk = true;
      out.lines.push_back({proto::DiffTag::context, std::nullopt, std::nullopt, base::valid_utf8(line)});
      continue;
    }
    // An empty line inside a hunk is a blank context line whose leading space was dropped. It must
    // advance both counters, or later numbers would be off by one.
    if (!in_hunk || line.empty()) {
      if (in_hunk) out.lines.push_back({proto::DiffTag::context, old_no++, new_no++, ""});
      continue;
    }
    std::string text = base::valid_utf8(line.substr(1));
    switch (line[0]) {
      case '+': out.lines.push_back({proto::DiffTag::add, std::nullopt, new_no++, std::move(text)}); ++out.added; break;
      case '-': out.lines.push_back({proto::DiffTag::del, old_no++, std::nullopt, std::move(text)}); ++out.removed; break;
      // The note about a missing newline at the end of the file is not a line of either side, so
      // it gets no number and moves no counter.
      case '\\': out.lines.push_back({proto::DiffTag::context, std::nullopt, std::nullopt, base::valid_utf8(line)}); break;
      default: out.lines.push_back({proto::DiffTag::context, old_no++, new_no++, std::move(text)}); break;
    }
  }
  return out;
}

Task<base::Result<proto::FilesGit>> read_files_git(fs::path root, std::optional<std::string> path, bool diff_only) {
  // `root` is captured by reference, which holds across the awaits because the parameter lives in
  // the coroutine frame. The -c options must come before the subcommand. Without optional locks, a
  // status run does not take the index lock from another git process.
  auto git = [&root](std::vector<std::string> args) {
    // A repository's own config must not make a status run a program of its choosing.
    Command c("git");
    c.arg("-C").arg(root.string()).args({"-c", "core.fsmonitor=false", "-c", "core.untrackedCache=false"});
    c.env("GIT_TERMINAL_PROMPT", "0").env("GIT_OPTIONAL_LOCKS", "0");
    c.args(std::move(args));
    return c;
  };
  auto top_run = co_await run_limited(git({"rev-parse", "--show-toplevel"}));
  if (!top_run) {
    if (top_run.error().kind == base::ErrorKind::not_found)
      co_return base::fail(base::ErrorKind::unavailable, "Git is not installed on this machine.");
    co_return std::unexpected(top_run.error());
  }
  if (!top_run->status.success())
    co_return base::fail(base::ErrorKind::not_found, "This folder is not inside a Git repository.");
  fs::path top = trimmed(top_run->stdout_text);
  std::error_code ec;
  // Puts the root in the link-free form that Git prints for the top, so that the two can be
  // compared. If that fails, the path is used as given.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) canonical_root = root;

  proto::FilesGit state;
  std::optional<std::string> limit;  // the diff's entry, relative to the repository
  std::optional<std::string> limit_relative;
  if (path) {
    auto entry = resolve_files_pane_path(canonical_root, *path);
    if (!entry) co_return std::unexpected(entry.error());
    // Status names files from the repository's top, so the entry is brought to that form: with the
    // top at /r, /r/sub/a.txt becomes "sub/a.txt".
    auto inside = strip_root_prefix(*entry, top);
    if (!inside) co_return base::fail(base::ErrorKind::invalid_input, *path + " is not inside the repository");
    limit = inside->generic_string();
    limit_relative = OLVA_CO_TRY(relative_entry_path(*path));
  }

  // -z gives unquoted names ended by NUL. Listing all untracked files matters because Git would
  // otherwise name just their directory, and an untracked entry would not match `limit`.
  auto status = co_await run_limited(git({"status", "--porcelain=v1", "-z", "--branch", "--untracked-files=all"}));
  if (!status) co_return std::unexpected(status.error());
  if (!status->status.success())
    co_return base::fail(base::ErrorKind::other, "git status failed: " + base::valid_utf8(trimmed(status->stderr_text)));
  auto records = split_nul(status->stdout_text);
  bool untracked_limit = false;
  std::string repository = base::valid_utf8(top.filename().string());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& r = records[i];
    if (r.starts_with("## ")) {
      state.branch = base::valid_utf8(branch_of(r));
      continue;
    }
    if (r.size() < 4) continue;
    char x = r[0], y = r[1];
    std::string file = r.substr(3);
    if (x == 'R' || x == 'C') ++i;  // the old name follows
    if (limit && file == *limit && x == '?') untracked_limit = true;
    // The pane may show a subfolder of the repository, so changes outside it are left out. The
    // untracked test stands above this line because it must also run when only the diff is wanted.
    auto below = strip_root_prefix(top / file, canonical_root);
    if (!below || diff_only) continue;
    state.files.push_back(json::Object{{"path", base::valid_utf8(below->generic_string())},
                                       {"repository", repository},
                                       {"index", status_letter(x)},
                                       {"worktree", status_letter(y)}});
  }
  state.repositories.push_back(json::Object{{"path", base::valid_utf8(top.string())},
                                            {"name", repository},
                                            {"branch", state.branch},
                                            {"error", nullptr}});
  if (limit) {
    proto::FileDiff diff;
    if (untracked_limit) {
      diff = new_file_diff(*limit_relative, top / *limit);
    } else {
      // Comparing with HEAD takes in staged and unstaged changes together. The two options keep
      // Git from running external diff or conversion programs, and "--" keeps the path from being
      // read as a revision.
      auto shown = co_await run_limited(git({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "HEAD", "--", top.string() + "/" + *limit}));
      if (!shown) co_return std::unexpected(shown.error());
      if (!shown->status.success()) {
        // No commit yet: the staged state is all there is to compare with.
        shown = co_await run_limited(git({"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--cached", "--", top.string() + "/" + *limit}));
        if (!shown) co_return std::unexpected(shown.error());
      }
      diff = parse_unified_diff(*limit_relative, shown->stdout_text);
    }
    if (diff.lines.empty()) state.note = "No changes in " + *limit_relative;
    state.diff = json::to_value(diff);
  }
  co_return state;
}

Task<base::Result<proto::FileSearch>> search_files_under(fs::path root, std::string query, bool show_hidden,
                                                         bool filenames) {
  proto::FileSearch result;
  if (query.empty()) co_return result;
  Command rg("rg");
  rg.current_dir(root).arg("--no-config").arg("--no-messages");
  if (show_hidden) rg.arg("--hidden");
  if (filenames) {
    rg.arg("--files").arg("--null");
  } else {
    // --regexp lets a query start with a dash without being taken for an option, and
    // --fixed-strings searches for it literally. Case is ignored unless the query has a capital
    // letter. One line of context is what the before and after fields below need.
    rg.args({"--json", "--fixed-strings", "--smart-case", "--context", "1", "--max-columns", "400", "--max-filesize",
             "8M", "--regexp", query, "--", "."});
  }
  auto ran = co_await run_limited(std::move(rg));
  if (!ran) {
    if (ran.error().kind == base::ErrorKind::not_found) {
      result.prerequisite = json::Object{{"program", "rg"}, {"minimum_version", "13"}};
      co_return result;
    }
    co_return std::unexpected(ran.error());
  }
  // Exit code 1 is "nothing found"; 2 with output means some files could not be read.
  if (ran->status.code && *ran->status.code == 2 && ran->stdout_text.empty())
    co_return base::fail(base::ErrorKind::other, "The search failed: " + base::valid_utf8(trimmed(ran->stderr_text)));
  if (ran->status.code && *ran->status.code == 2) result.warning = "Some files could not be searched";
  auto clean = [](std::string p) {
    if (p.starts_with("./")) p.erase(0, 2);
    return base::valid_utf8(p);
  };
  if (filenames) {
    // rg just lists names in this mode, so the matching happens here, on the last path component
    // and with both sides lower-cased: "READ" finds docs/readme.md, but "docs" does not.
    std::string needle = query;
    std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto& file : split_nul(ran->stdout_text)) {
      std::string name = fs::path(file).filename().string();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name.find(needle) == std::string::npos) continue;
      // Tested after a name has matched, so exactly kSearchHitLimit hits do not count as limited;
      // one more does.
      if (result.hits.size() == kSearchHitLimit) {
        result.limited = true;
        break;
      }
      result.hits.push_back(json::Object{{"path", clean(file)}, {"line", 0}, {"text", ""}, {"before", ""}, {"after", ""}});
    }
    co_return result;
  }
  // One JSON event a line: context lines around each match become its before and after.
  std::istringstream in(ran->stdout_text);
  std::string line, last_context_path, last_context;
  std::uint64_t last_context_line = 0;
  // Points into result.hits, whose elements may move when the vector grows. It is set anew right
  // after each push_back, before anything uses it.
  json::Object* previous = nullptr;
  std::uint64_t previous_line = 0;
  std::string previous_path;
  while (std::getline(in, line)) {
    auto event = json::parse(line);
    if (!event) continue;
    const json::Value* type = event->find("type");
    const json::Value* data = event->find("data");
    if (!type || !type->is_string() || !data) continue;
    const json::Value* p = data->find("path");
    const json::Value* text = data->find("lines");
    const json::Value* number = data->find("line_number");
    // Events without lines or a line number, such as those that begin and end a file, are passed
    // over here.
    if (!p || !text || !number || !number->is_u64()) continue;
    std::string file = p->find("text") && p->find("text")->is_string() ? p->find("text")->as_string() : "";
    std::string body = text->find("text") && text->find("text")->is_string() ? text->find("text")->as_string() : "";
    body = trimmed(std::move(body));
    std::uint64_t n = number->as_u64();
    if (type->as_string() == "context") {
      if (previous && previous_path == file && previous_line + 1 == n) *previous->find("after") = base::valid_utf8(body);
      last_context_path = file;
      last_context = body;
      last_context_line = n;
      continue;
    }
    if (type->as_string() != "match") continue;
    if (result.hits.size() == kSearchHitLimit) {
      result.limited = true;
      break;
    }
    std::string before = last_context_path == file && last_context_line + 1 == n ? last_context : "";
    result.hits.push_back(json::Object{{"path", clean(file)},
                                       {"line", n},
                                       {"text", base::valid_utf8(body)},
                                       {"before", base::valid_utf8(before)},
                                       {"after", ""}});
    previous = &result.hits.back().as_object();
    previous_line = n;
    previous_path = file;
    // A match is remembered like a context line, so a match on the very next line gets this one as
    // its `before`.
    last_context_path = file;
    last_context = body;
    last_context_line = n;
  }
  co_return result;
}

}  // namespace olva::core::files
