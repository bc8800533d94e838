// Console sharing, pane, notification and maintenance commands: `olva pane`, `olva notifications`,
// `olva share`, the bookmarks reader and the value readers of `TOOL` and `TOPIC`.
#include <algorithm>
#include <array>

#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_pane_commands(Command cmd) {
  add_unbuilt_subcommands(cmd, {"upgrade", "move", "swap", "close", "rename", "rename-tab"});
  return cmd;
}

ParseResult<Pane> read_pane_command(const Matches& m) { return Pane{OLVA_TRY(read_unbuilt_subcommand(m))}; }

Command build_notifications_commands(Command cmd) {
  add_unbuilt_subcommands(cmd, {"enable", "settings", "status", "source", "install", "run"},
                          {"source", "install", "run"});
  return cmd;
}

ParseResult<Notifications> read_notifications_command(const Matches& m) {
  return Notifications{OLVA_TRY(read_unbuilt_subcommand(m))};
}

Command build_share_commands(Command cmd) {
  add_unbuilt_subcommands(cmd,
                          {"pane", "file", "people", "invite", "ls", "read", "send", "navigate", "sync", "rm", "host"});
  return cmd;
}

ParseResult<Share> read_share_command(const Matches& m) { return Share{OLVA_TRY(read_unbuilt_subcommand(m))}; }

ParseResult<bookmarks::Command> read_bookmarks_command(const Matches& m) {
  bookmarks::Command c;
  c.json = OLVA_TRY(m.flag("json"));
  auto name = m.subcommand_name();
  if (!name) return c;
  const Matches& sub = *m.subcommand_matches();
  if (*name == "add") {
    bookmarks::Add a;
    a.chat = sub.text("chat");
    a.file = sub.text("file");
    a.url = sub.text("url");
    a.pane = sub.text("pane");
    a.target = sub.text("target");
    a.title = sub.text("title");
    a.via = sub.text("via");
    a.check = OLVA_TRY(sub.flag("check"));
    c.command = a;
  } else if (*name == "rm") {
    c.command = bookmarks::Rm{OLVA_TRY(sub.required_text("id"))};
  } else if (*name == "open") {
    bookmarks::Open o;
    o.id = sub.text("id");
    o.target = sub.text("target");
    o.source = sub.text("source");
    o.json = OLVA_TRY(sub.flag("json"));
    c.command = o;
  } else {
    return std::unexpected(grammar::unrecognized_subcommand_error(*name));
  }
  return c;
}

const std::vector<std::string> kPrerequisiteWords = {"wx", "agent-support", "olva", "git", "rg"};

std::optional<PrerequisiteId> prerequisite_from_word(std::string_view word) {
  if (word == "wx") return PrerequisiteId::wx;
  if (word == "agent-support") return PrerequisiteId::agent_support;
  if (word == "olva") return PrerequisiteId::olva;
  if (word == "git") return PrerequisiteId::git;
  if (word == "rg") return PrerequisiteId::rg;
  return std::nullopt;
}

namespace {
constexpr std::array<std::string_view, 7> kTopics = {"commands", "panes", "agents", "services",
                                                     "machines", "notes", "views"};
}

std::optional<GuideTopic> parse_guide_topic(std::string_view value) {
  for (std::size_t i = 0; i < kTopics.size(); ++i)
    if (kTopics[i] == value) return static_cast<GuideTopic>(i);
  return std::nullopt;
}

std::optional<std::string> check_guide_topic(std::string_view value) {
  if (parse_guide_topic(value)) return std::nullopt;
  std::string names;
  for (auto t : kTopics) {
    if (!names.empty()) names += ", ";
    names += t;
  }
  return "No guide called " + std::string(value) + "; there are " + names;
}

}  // namespace olva::cli
