/*
 * Resolves the targets of wiki links and embeds against the files below a root, and cuts one
 * section out of a note. Name lookups gather every candidate, from a given list or from a bounded
 * directory walk, and then pick the one sharing the most leading folders with the linking note.
 * Section extraction works on text alone and scans it line by line.
 */
#include "core/files/note_embeds.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/files/entry_paths.h"

namespace olva::core::files {

namespace fs = std::filesystem;

namespace {

/// Notes and files looked at at most in one search of the root.
constexpr std::size_t kWalkLimit = 50000;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative char values, which bytes above
  // 0x7F can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// Shared leading folders of two root-relative paths: the nearer a match, the more it shares.
std::size_t shared_folders(std::string_view a, std::string_view b) {
  std::size_t n = 0, i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    // Counting only at a matching '/' ignores half-equal folder names: "notes/a/x.md" and
    // "notes/b/y.md" share 1, "notes/x.md" and "notes2/x.md" share 0.
    if (a[i] == '/') ++n;
    ++i;
  }
  return n;
}

template <class Keep>
std::vector<std::string> walk(const fs::path& root, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  std::size_t seen = 0;
  // Hidden entries and folders count towards the limit too. The increment resets ec, so a failed
  // check on one entry does not end the walk; a failed increment does, and what was found so far
  // is returned.
  for (; !ec && it != end && seen < kWalkLimit; it.increment(ec), ++seen) {
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) {
      // Without this the iterator would still descend into the hidden folder after the continue.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    auto rel = strip_root_prefix(it->path(), root);
    if (rel && keep(*rel)) out.push_back(rel->generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Needs at least one match, since the result of max_element is dereferenced; both callers test for
// empty first. On a full tie the earliest element wins.
std::string nearest(std::vector<std::string> matches, std::string_view from) {
  return *std::max_element(matches.begin(), matches.end(), [&](const std::string& a, const std::string& b) {
    auto sa = shared_folders(a, from), sb = shared_folders(b, from);
    if (sa != sb) return sa < sb;
    return a.size() > b.size();  // the shorter path is the nearer one among equals
  });
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist, so "50%" and "%2" pass through as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

base::Result<std::vector<std::string>> list_notes(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    return base::fail(base::ErrorKind::not_found, "Could not list the notes of " + root.string());
  return walk(root, [](const fs::path& rel) { return is_markdown_name(rel.string()); });
}

base::Result<std::string> find_note_by_name(const std::vector<std::string>& notes, std::string_view from,
                                            std::string_view source) {
  // The heading is cut before decoding, so an encoded '#' stays in the name: "Plan%231#Agenda"
  // gives "Plan#1".
  std::string name(source.substr(0, source.find('#')));
  name = percent_decode(name);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return base::fail(base::ErrorKind::invalid_input, "The link names no note");
  std::string wanted = lower(name);
  if (is_markdown_name(wanted)) wanted = wanted.substr(0, wanted.rfind('.'));
  std::vector<std::string> matches;
  for (const auto& note : notes) {
    std::string key = lower(note.substr(0, note.rfind('.')));
    bool with_folder = wanted.find('/') != std::string::npos;
    std::string tail = with_folder ? key : key.substr(key.rfind('/') == std::string::npos ? 0 : key.rfind('/') + 1);
    // The added '/' keeps the match on a folder boundary: "plans/agenda" matches
    // "work/plans/agenda" but not "work/myplans/agenda".
    if (tail == wanted || (with_folder && key.ends_with("/" + wanted))) matches.push_back(note);
  }
  if (matches.empty()) return base::fail(base::ErrorKind::not_found, name + " was not found");
  return nearest(std::move(matches), from);
}

std::optional<std::string> find_linked_file(const fs::path& root, std::string_view from, std::string_view target) {
  auto relative = relative_entry_path(target);
  if (!relative) return std::nullopt;
  fs::path note_folder = fs::path(std::string(from)).parent_path();
  std::error_code ec;
  // For the note "a/n.md" and the target "x.png" this tries "a/x.png", then "x.png".
  for (const fs::path& candidate : {note_folder / *relative, fs::path(*relative)}) {
    auto found = resolve_existing_entry(root, candidate.generic_string());
    if (found && fs::is_regular_file(*found, ec)) return candidate.lexically_normal().generic_string();
  }
  // The fallback compares the file name alone, so any folder written in the target is dropped
  // here.
  std::string name = lower(fs::path(*relative).filename().string());
  auto matches = walk(root, [&](const fs::path& rel) { return lower(rel.filename().string()) == name; });
  if (matches.empty()) return std::nullopt;
  return nearest(std::move(matches), from);
}

base::Result<std::string> extract_heading_section(std::string_view markdown, std::string_view heading) {
  auto level_of = [](std::string_view line) -> std::size_t {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    // "#tag" and a run of seven '#' are not headings; a bare "##" is one of level 2.
    if (n == 0 || n > 6 || (n < line.size() && line[n] != ' ' && line[n] != '\t')) return 0;
    return n;
  };
  auto text_of = [](std::string_view line, std::size_t level) {
    std::string_view t = line.substr(level);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '#' || t.back() == '\r')) t.remove_suffix(1);
    return std::string(t);
  };
  std::string wanted = lower(heading);
  std::size_t start = std::string_view::npos, level = 0, pos = 0;
  bool fenced = false;
  while (pos < markdown.size()) {
    std::size_t end = markdown.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? markdown.size() : end + 1;
    std::string_view line = markdown.substr(pos, next - pos);
    // The marker line flips the state before its level is taken, so lines starting with '#' inside
    // a code block neither open nor end a section.
    if (line.starts_with("```") || line.starts_with("~~~")) fenced = !fenced;
    std::size_t l = fenced ? 0 : level_of(line.substr(0, line.find('\n')));
    if (l) {
      // The section includes its own heading line. In "# A\n## B\nx\n# C", asking for "a" starts
      // at 0 with level 1, passes over "## B" and stops at "# C", giving the first 11 bytes.
      if (start != std::string_view::npos && l <= level) return std::string(markdown.substr(start, pos - start));
      if (start == std::string_view::npos && lower(text_of(line.substr(0, line.find('\n')), l)) == wanted) {
        start = pos;
        level = l;
      }
    }
    pos = next;
  }
  if (start == std::string_view::npos)
    return base::fail(base::ErrorKind::not_found, "The heading " + std::string(heading) + " was not found");
  return std::string(markdown.substr(start));
}

}  // namespace olva::core::files
