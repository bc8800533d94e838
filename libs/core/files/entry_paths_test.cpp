/*
 * Exercises the files pane's helpers, from client text to changes on disk. Path parsing, note
 * lookup and diff parsing are checked on plain strings, while resolving, copying and placing run
 * on a small real tree with a sibling folder outside the root. Those tests add links and files as
 * they go, and later expectations depend on the names taken earlier. Many compare whole error
 * messages, so a change of wording fails them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp.h"
#include "core/files/copy_entry.h"
#include "core/files/entry_paths.h"
#include "core/files/files_git.h"
#include "core/files/note_embeds.h"
#include "core/files/placing.h"

namespace olva::core::files {
namespace {

namespace fs = std::filesystem;

// Accepted text comes back with only its backslashes changed: the inner "." and the doubled slash
// stay, so callers must not expect a normalized path. Refusals cover empty and absolute text, a
// drive prefix, a leading "." and ".." at any position.
TEST(EntryPaths, RelativeEntryPathAcceptsPlainNamesOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  } cases[] = {
      {"docs\\notes\\a.md", "docs/notes/a.md"},
      {"docs/./a.md", "docs/./a.md"},
      {"docs//a.md", "docs//a.md"},
      {"a", "a"},
      {"", std::nullopt},
      {"/docs", std::nullopt},
      {"C:/docs", std::nullopt},
      {"../docs", std::nullopt},
      {"docs/../x", std::nullopt},
      {"./docs", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = relative_entry_path(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, kNotInsidePane);
    }
  }
}

TEST(EntryPaths, AncestorsHiddenAndRootPrefix) {
  std::set<std::string> set;
  // A name at the top has no parent folder, so nothing is inserted.
  expand_ancestors(set, "a.md");
  EXPECT_TRUE(set.empty());
  expand_ancestors(set, "a/b/c.md");
  EXPECT_EQ(set, (std::set<std::string>{"a", "a/b"}));
  EXPECT_TRUE(has_hidden_component(".config/x"));
  EXPECT_TRUE(has_hidden_component("a/.git/b"));
  EXPECT_FALSE(has_hidden_component("a/b.c"));
  EXPECT_EQ(strip_root_prefix("/w/src/a", "/w"), fs::path("src/a"));
  // The trailing slash of the root is ignored, and the root itself gives an empty path rather than
  // none.
  EXPECT_EQ(strip_root_prefix("/w", "/w/"), fs::path());
  EXPECT_FALSE(strip_root_prefix("/work/a", "/w"));  // whole components only
  EXPECT_TRUE(is_markdown_name("x/Note.MD"));
  EXPECT_TRUE(is_markdown_name("a.markdown"));
  // Without a dot, "md" is a whole name and not an extension.
  EXPECT_FALSE(is_markdown_name("md"));
  EXPECT_FALSE(is_markdown_name(".."));
}

// Gives each test a fresh tree: `root` with docs/a.md and docs/inner, and beside it `outside`, the
// place that links can lead out to.
class FilesTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "docs" / "inner");
    fs::create_directories(outside_);
    write(root_ / "docs" / "a.md", "a");
    write(outside_ / "s.txt", "s");
  }
  static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  base::testing::TempDir tmp_;
  // Canonical because the resolvers return canonical paths; a temporary folder reached through a
  // link would otherwise break the comparisons. `tmp_` must stay declared first, since members are
  // initialized in order of declaration.
  fs::path root_ = fs::canonical(tmp_.path()) / "root";
  fs::path outside_ = fs::canonical(tmp_.path()) / "outside";
};

TEST_F(FilesTree, ResolvingKeepsEntriesInsideTheRoot) {
  // One link leaves the root and the other stays within it, so the cases below tell a refused
  // target from a refused link.
  fs::create_directory_symlink(outside_, root_ / "away");
  fs::create_directory_symlink(root_ / "docs", root_ / "docs-link");
  EXPECT_EQ(*resolve_existing_entry(root_, "docs/a.md"), root_ / "docs" / "a.md");
  EXPECT_EQ(*resolve_existing_entry(root_, "docs-link/a.md"), root_ / "docs" / "a.md");  // a link inside is fine
  EXPECT_EQ(resolve_existing_entry(root_, "away/s.txt").error().message, "away/s.txt points outside the files root");
  EXPECT_EQ(resolve_existing_entry(root_, "nope").error().message, "There is no nope.");
  // The target is a folder inside the root, yet the link is still refused: only a real folder
  // passes here.
  EXPECT_EQ(resolve_existing_folder(root_, "docs-link").error().message, "docs-link is not a folder.");
  EXPECT_EQ(resolve_existing_folder(root_, "docs/a.md").error().message, "docs/a.md is not a folder.");
  EXPECT_EQ(resolve_existing_folder(root_, "gone").error().message, "There is no folder gone.");
  // The same entry as above, but this function answers with the pane's general refusal.
  EXPECT_EQ(resolve_files_pane_path(root_, "away/s.txt").error().message, kNotInsidePane);
  EXPECT_EQ(*resolve_files_pane_path(root_, "docs"), root_ / "docs");
}

TEST_F(FilesTree, CopyKeepsPermissionsAndUndoesAFailedCopy) {
  ::chmod((root_ / "docs" / "a.md").c_str(), 0640);
  ASSERT_TRUE(copy_entry_tree(root_ / "docs", root_ / "copy"));
  EXPECT_EQ(read(root_ / "copy" / "a.md"), "a");
  // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so a match shows
  // the mode was carried over.
  EXPECT_EQ(fs::status(root_ / "copy" / "a.md").permissions(), fs::perms(0640));
  EXPECT_TRUE(fs::is_directory(root_ / "copy" / "inner"));

  // Never replaced: the existing file keeps its bytes.
  auto again = copy_entry_tree(root_ / "docs" / "a.md", root_ / "copy" / "a.md");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, std::generic_category().message(EEXIST));

  // A link deep in the tree fails the whole copy, and nothing of it stays.
  fs::create_symlink(outside_ / "s.txt", root_ / "docs" / "inner" / "s.txt");
  auto refused = copy_entry_tree(root_ / "docs", root_ / "copy2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kCopyRefusal);
  // The link sits two folders down, and still not even the top folder of the copy remains.
  EXPECT_FALSE(fs::exists(root_ / "copy2"));

  // 129 levels below the copied entry is one too many.
  fs::path deep = root_ / "deep";
  fs::path at = deep;
  for (int i = 0; i < 129; ++i) at /= "d";
  fs::create_directories(at);
  auto nested = copy_entry_tree(deep, root_ / "deep-copy");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, kCopyRefusal);
  EXPECT_FALSE(fs::exists(root_ / "deep-copy"));
}

TEST_F(FilesTree, PlacingNeverReplacesAndCountsNames) {
  // Writes a new staged file for each call, numbered so that no two share a path, and outside the
  // root so that it never takes up a name there.
  auto staged = [&](std::string_view text) {
    static int n = 0;
    fs::path p = tmp_.path() / ("staged" + std::to_string(n++));
    write(p, text);
    return p;
  };
  fs::path docs = root_ / "docs";
  write(docs / "report.pdf", "1");
  write(docs / "report copy.pdf", "2");
  // "report.pdf" and "report copy.pdf" are both taken, so counting goes on with "report copy
  // 2.pdf".
  EXPECT_EQ(*persist_under_copy_name(staged("3"), docs, "report.pdf", split_file_name("report.pdf", true)),
            "report copy 2.pdf");
  EXPECT_EQ(read(docs / "report.pdf"), "1");
  // A free name is used unchanged; the same call again finds it taken and adds " copy".
  EXPECT_EQ(*persist_under_copy_name(staged("n"), docs, "notes", split_file_name("notes", true)), "notes");
  EXPECT_EQ(*persist_under_copy_name(staged("n"), docs, "notes", split_file_name("notes", true)), "notes copy");
  write(docs / ".env", "e");
  // The leading dot starts no extension, so " copy" goes at the end and not before ".env".
  EXPECT_EQ(*persist_under_copy_name(staged("e"), docs, ".env", split_file_name(".env", true)), ".env copy");

  // The image comes back as an embed with "![[", the PDF below as a plain link. A taken name gets
  // "-1" before its extension, unlike the " copy" names above.
  EXPECT_EQ(*save_note_attachment(docs, "photo.png", staged("\x89PNG\r\n\x1a\n")), "![[photo.png]]");
  EXPECT_EQ(*save_note_attachment(docs, "photo.png", staged("\x89PNG\r\n\x1a\n")), "![[photo-1.png]]");
  // Square brackets would break the link syntax, so each becomes '-' in the saved name.
  EXPECT_EQ(*save_note_attachment(docs, "spec [final].pdf", staged("%PDF-")), "[[spec -final-.pdf]]");
  EXPECT_EQ(save_note_attachment(docs, ".hidden", staged("h")).error().message,
            ".hidden is a hidden file. Rename it and add it again.");
  EXPECT_EQ(check_attachment_name(std::string(251, 'a')).error().message,
            std::string(251, 'a') + " has a name too long to save. Rename it shorter and add it again.");

  // With every candidate taken, the staged file goes and nothing is replaced.
  fs::path full = root_ / "full";
  fs::create_directory(full);
  write(full / "r.txt", "0");
  write(full / "r copy.txt", "1");
  // Takes "r copy 2.txt" to "r copy 999.txt", which with the two files above makes 1000 names in
  // use.
  for (int n = 2; n < 1000; ++n) write(full / ("r copy " + std::to_string(n) + ".txt"), "x");
  fs::path last = staged("last");
  auto exhausted = persist_under_copy_name(last, full, "r.txt", split_file_name("r.txt", true));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "Too many files are already named like r.txt");
  EXPECT_FALSE(fs::exists(last));
  // The literals are split because a hex escape takes in every hex digit after it, so "\x01e"
  // would be one character. C2 85 is the UTF-8 form of the control character U+0085 and becomes a
  // single '-', not two.
  EXPECT_EQ(sanitize_link_name("a|b#c^d\x01" "e\xC2\x85" "f"), "a-b-c-d-e-f");
}

TEST(NoteEmbeds, HeadingSectionsAndNoteNames) {
  // The "Agenda" section runs to "## Later", the next heading of its level. The deeper "### Sub"
  // stays part of it, and the "##" inside the code fence does not end it.
  std::string note = "# T\n\n## Agenda\n\none\n\n### Sub\n\ntwo\n\n```\n## not a heading\n```\n\n## Later\n\nthree\n";
  EXPECT_EQ(*extract_heading_section(note, "agenda"),
            "## Agenda\n\none\n\n### Sub\n\ntwo\n\n```\n## not a heading\n```\n\n");
  EXPECT_EQ(*extract_heading_section(note, "Later"), "## Later\n\nthree\n");
  EXPECT_FALSE(extract_heading_section(note, "Missing"));
  std::vector<std::string> notes = {"a/Meeting notes.md", "b/c/Meeting notes.md", "x.md"};
  // Two notes share this name; the one in the asking note's folder wins, and "#Agenda" plays no
  // part in the match.
  EXPECT_EQ(*find_note_by_name(notes, "b/c/today.md", "Meeting notes#Agenda"), "b/c/Meeting notes.md");
  EXPECT_EQ(*find_note_by_name(notes, "a/today.md", "meeting notes.md"), "a/Meeting notes.md");
  // A partial path picks the note by the end of its path, even against the one in the asking
  // note's own folder.
  EXPECT_EQ(*find_note_by_name(notes, "a/today.md", "c/Meeting%20notes"), "b/c/Meeting notes.md");
  EXPECT_FALSE(find_note_by_name(notes, "", "nothing"));
  // "%zz" is not hexadecimal and "%4" is cut short, so both stay as written.
  EXPECT_EQ(percent_decode("a%20b%zz%4"), "a b%zz%4");
}

// The lines before "@@" are dropped, so "---" and "+++" do not count as changes. Six lines remain,
// from the hunk header to the no-newline note. Numbering starts at 1 on both sides, and two
// context lines put "cats" and "dogs" each at 3.
TEST(FilesGit, UnifiedDiffLinesAndCounts) {
  std::string diff =
      "diff --git a/r.md b/r.md\nindex 1..2 100644\n--- a/r.md\n+++ b/r.md\n@@ -1,3 +1,3 @@\n # Hello\n \n-cats\n+dogs\n"
      "\\ No newline at end of file\n";
  auto d = parse_unified_diff("r.md", diff);
  EXPECT_EQ(d.added, 1u);
  EXPECT_EQ(d.removed, 1u);
  ASSERT_EQ(d.lines.size(), 6u);
  EXPECT_EQ(d.lines[3].text, "cats");
  EXPECT_EQ(d.lines[3].old_no, 3u);
  EXPECT_EQ(d.lines[4].new_no, 3u);
  EXPECT_EQ(d.lines[5].text, "\\ No newline at end of file");
}

}  // namespace
}  // namespace olva::core::files
