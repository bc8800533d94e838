/*
 * Keeps one table that ties each top-level command name to the function that builds its grammar
 * and the one that reads its record. Building walks the table in order and adds the grammars to
 * the root; reading finds the row by name and hands it the matches. Since both go through the same
 * rows, a command cannot be offered without having a reader.
 */
#include "cli/commands/top_level.h"

#include <algorithm>
#include <array>

#include "cli/commands/grammars.h"

namespace olva::cli {

namespace {

/// One entry of the command list: its name, its grammar and the reader of its record.
struct Entry {
  std::string_view name;
  Command (*build)();
  ParseResult<Commands> (*read)(const Matches&);
};

// The typed name and the function suffix are given apart because a typed name need not be a C++
// identifier: "sign-in" goes with `build_sign_in` and `read_sign_in`.
#define OLVA_CLI_ENTRY(text, name) Entry{text, &build_##name, &read_##name}

// The size is written out. One row too many does not compile, but a size larger than the rows
// leaves an entry with an empty name and null functions, which building the full list would call.
const std::array<Entry, 43> kEntries = {
    OLVA_CLI_ENTRY("usage", usage),         OLVA_CLI_ENTRY("interactions", interactions),
    OLVA_CLI_ENTRY("catalog", catalog),     OLVA_CLI_ENTRY("repo", repo),
    OLVA_CLI_ENTRY("runtime", runtime),     OLVA_CLI_ENTRY("update", update),
    OLVA_CLI_ENTRY("crash", crash),         OLVA_CLI_ENTRY("config", config),
    OLVA_CLI_ENTRY("theme", theme),         OLVA_CLI_ENTRY("ai", ai),
    OLVA_CLI_ENTRY("agents", agents),       OLVA_CLI_ENTRY("doctor", doctor),
    OLVA_CLI_ENTRY("integrations", integrations), OLVA_CLI_ENTRY("browser", browser),
    OLVA_CLI_ENTRY("open", open),           OLVA_CLI_ENTRY("sign-in", sign_in),
    OLVA_CLI_ENTRY("app", app),             OLVA_CLI_ENTRY("desktop", desktop),
    OLVA_CLI_ENTRY("files", files),         OLVA_CLI_ENTRY("machine", machine),
    OLVA_CLI_ENTRY("sync", sync),           OLVA_CLI_ENTRY("pane", pane),
    OLVA_CLI_ENTRY("terminal", terminal),   OLVA_CLI_ENTRY("notifications", notifications),
    OLVA_CLI_ENTRY("notify", notify),       OLVA_CLI_ENTRY("note", note),
    OLVA_CLI_ENTRY("guide", guide),         OLVA_CLI_ENTRY("reminders", reminders),
    OLVA_CLI_ENTRY("notebook", notebook),   OLVA_CLI_ENTRY("wexel", wexel),
    OLVA_CLI_ENTRY("account", account),     OLVA_CLI_ENTRY("org", org),
    OLVA_CLI_ENTRY("share", share),         OLVA_CLI_ENTRY("ls", ls),
    OLVA_CLI_ENTRY("jobs", jobs),           OLVA_CLI_ENTRY("intercept", intercept),
    OLVA_CLI_ENTRY("bookmarks", bookmarks), OLVA_CLI_ENTRY("recent", recent),
    OLVA_CLI_ENTRY("images", images),       OLVA_CLI_ENTRY("history", history),
    OLVA_CLI_ENTRY("import", import),       OLVA_CLI_ENTRY("log", log),
    OLVA_CLI_ENTRY("timing", timing),
};

#undef OLVA_CLI_ENTRY

}  // namespace

// With `only` set, the other builders are not run at all, so asking for "ls" costs one grammar
// instead of 43. An unknown name gives the root back as it came.
Command build_top_level_commands(Command root, std::optional<std::string_view> only) {
  for (const auto& e : kEntries)
    if (!only || e.name == *only) root.subcommand(e.build());
  return root;
}

bool is_top_level_command(std::string_view name) {
  return std::any_of(kEntries.begin(), kEntries.end(), [name](const Entry& e) { return e.name == name; });
}

// `m` must be the part of the parse result that belongs to `name`, since the reader is not told
// the name and looks up its own ids in what it gets.
ParseResult<Commands> read_top_level_command(std::string_view name, const Matches& m) {
  for (const auto& e : kEntries)
    if (e.name == name) return e.read(m);
  return std::unexpected(grammar::unrecognized_subcommand_error(name));
}

}  // namespace olva::cli
