/*
 * Turns a client's text into a path below the files root in two stages. The text is first checked
 * without touching the disk, then the entry and the root are both made canonical, which resolves
 * links, and compared component by component. The resolving functions share strip_root_prefix for
 * that comparison; the name helpers work on text alone.
 */
#include "core/files/entry_paths.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

namespace olva::core::files {

namespace fs = std::filesystem;

namespace {

base::Error not_inside() { return base::Error(base::ErrorKind::invalid_input, std::string(kNotInsidePane)); }

// Splits at '/' and drops empty pieces, so "docs//a.md" gives "docs" and "a.md". The views point
// into `text`, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // A `start` equal to the size is still allowed; it finds no piece, and the step past `end` then
  // finishes the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The cast matters because std::isalpha is undefined for negative char values.
bool drive_prefix(std::string_view component) {
  return component.size() == 2 && std::isalpha(static_cast<unsigned char>(component[0])) && component[1] == ':';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

base::Result<std::string> relative_entry_path(std::string_view text) {
  std::string path(text);
  // Must come before the checks, so that "\docs" is seen as absolute and "a\..\b" as holding '..'.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.front() == '/') return std::unexpected(not_inside());
  auto parts = components(path);
  if (parts.empty()) return std::unexpected(not_inside());
  if (path.starts_with("./") || path == ".") return std::unexpected(not_inside());
  if (drive_prefix(parts.front())) return std::unexpected(not_inside());
  for (auto part : parts)
    if (part == "..") return std::unexpected(not_inside());
  // Only '.' components inside the path remain, which name nothing of their own.
  if (std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return p == "."; }))
    return std::unexpected(not_inside());
  return path;
}

void expand_ancestors(std::set<std::string>& expanded, std::string_view path) {
  fs::path parent = fs::path(std::string(path)).parent_path();
  while (!parent.empty()) {
    expanded.insert(parent.generic_string());
    fs::path next = parent.parent_path();
    // The root directory is its own parent; without this an absolute path would loop forever.
    if (next == parent) break;
    parent = std::move(next);
  }
}

bool has_hidden_component(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  // Components are never empty, so front() is valid here.
  for (auto part : components(text))
    if (part != "." && part != ".." && part.front() == '.') return true;
  return false;
}

// Compares text only and resolves no links. For "/w/src/a" and "/w" it passes over "/" and "w" and
// returns "src/a"; "/work/a" fails because "work" differs from "w".
std::optional<fs::path> strip_root_prefix(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  // Appending an empty component would add a trailing separator to the result.
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

bool path_within(const fs::path& path, const fs::path& folder) { return strip_root_prefix(path, folder).has_value(); }

base::Result<fs::path> resolve_existing_entry(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  // The root is resolved too, since a root reached through a link would otherwise never be a
  // prefix of the canonical entry.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return base::fail(base::ErrorKind::io, "Could not open " + relative + ": " + ec.message());
  fs::path entry = fs::canonical(root / relative, ec);
  if (ec == std::errc::no_such_file_or_directory) return base::fail(base::ErrorKind::not_found, "There is no " + relative + ".");
  if (ec) return base::fail(base::ErrorKind::io, "Could not open " + relative + ": " + ec.message());
  auto inside = strip_root_prefix(entry, canonical_root);
  // An empty remainder means the entry resolved to the root itself, which is refused here but
  // accepted by resolve_files_pane_path.
  if (!inside || inside->empty())
    return base::fail(base::ErrorKind::invalid_input, relative + " points outside the files root");
  return entry;
}

base::Result<fs::path> resolve_existing_folder(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  // Does not follow a link in the last component, so a link to a folder has the type of a link and
  // is refused below.
  auto status = fs::symlink_status(root / relative, ec);
  if (ec == std::errc::no_such_file_or_directory || (!ec && status.type() == fs::file_type::not_found))
    return base::fail(base::ErrorKind::not_found, "There is no folder " + relative + ".");
  if (ec) return base::fail(base::ErrorKind::io, "Could not open the folder " + relative + ": " + ec.message());
  if (status.type() != fs::file_type::directory)
    return base::fail(base::ErrorKind::invalid_input, relative + " is not a folder.");
  // Links in the parent components were followed above, so the canonical check still has to
  // confirm the folder lies inside the root.
  return resolve_existing_entry(root, relative);
}

base::Result<fs::path> resolve_files_pane_path(const fs::path& root, std::string_view text) {
  std::string relative = OLVA_TRY(relative_entry_path(text));
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return base::fail(base::ErrorKind::io, "Could not open " + relative + ": " + ec.message());
  fs::path entry = fs::canonical(root / relative, ec);
  if (ec) return base::fail(base::ErrorKind::io, "Could not open " + relative + ": " + ec.message());
  // Gives the same text as a refused name, unlike resolve_existing_entry, which names the entry.
  if (!strip_root_prefix(entry, canonical_root)) return std::unexpected(not_inside());
  return entry;
}

bool is_markdown_name(std::string_view path) {
  // Only the last component counts: "x.md/readme" has no dot in its file name and is not markdown.
  std::string name = fs::path(std::string(path)).filename().string();
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos) return false;
  std::string ext = lower(std::string_view(name).substr(dot + 1));
  return ext == "md" || ext == "mdown" || ext == "markdown";
}

}  // namespace olva::core::files
