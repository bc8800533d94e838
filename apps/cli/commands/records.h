#pragma once
// The argument records of the top-level commands and `Commands`, the tagged union of all 43.
// Records that share a name (`Command`, `Open`, `Machine`, `Rm`, `Ls`) live in their command's
// namespace.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace olva::cli {

/// An option that may be given without a value: absent; given bare (inner empty); given with a value.
template <class T>
using MaybeValue = std::optional<std::optional<T>>;

/// What was typed below a command whose owning subsystem has not added its grammar yet: the chosen
/// subcommand names and the words after them, kept so the run can say what is not available.
struct Unbuilt {
  std::vector<std::string> path;
  std::vector<std::string> words;
};

/// The options `--dry-run` and `--yes` of commands that review a change first.
struct Review {
  bool dry_run = false;
  bool yes = false;
};

/// The app whose conversations `olva import` brings in.
enum class ImportSource { claude, codex };

/// One row of the prerequisite table.
enum class PrerequisiteId { rg, wx, olva, node, sops, gh, agent_support, git };

/// A topic of `olva guide`.
enum class GuideTopic { commands, panes, agents, services, machines, notes, views };

/// The side `--split` opens the new pane on.
enum class SplitSide { right, below };

struct UsageArgs {
  Unbuilt pending;
};

struct InteractionsArgs {
  std::uint64_t limit = 50;
  bool json = false;
};

struct CatalogArgs {
  Unbuilt pending;
};

struct Repo {
  Unbuilt command;
};

struct Runtime {
  std::optional<std::string> session_socket;
  std::optional<std::string> agent;
  bool prepare_agents = false;
  std::optional<std::string> resolve_file_link;
  std::vector<std::string> resolve_file_links;
  std::optional<std::string> available_port;  // checked as an IP socket address by the grammar
  bool mux = false;
  bool upgrade = false;
};

struct Update {};

enum class CrashCommand { send, dismiss };
struct Crash {
  std::optional<CrashCommand> command;
};

namespace config {
struct Machine {
  std::optional<std::string> set;
};
struct Path {};
struct Check {};
struct Reload {};
struct Reset {
  bool yes = false;
};
struct Example {};
}  // namespace config
using ConfigCommand =
    std::variant<config::Machine, config::Path, config::Check, config::Reload, config::Reset, config::Example>;
struct Config {
  ConfigCommand command;
};

struct Theme {
  std::optional<std::string> name;
  bool example = false;
};

struct Ai {
  MaybeValue<std::string> organization;
  bool models = false;
};

struct Agents {
  std::optional<Unbuilt> command;
};

struct Install {
  std::optional<PrerequisiteId> tool;
  std::optional<std::string> remote;
};
struct Doctor {
  std::optional<Install> command;
  bool json = false;
};

struct Integrations {
  std::optional<Unbuilt> command;
};

struct BrowserArgs {
  std::optional<std::string> url;
  std::optional<std::string> via;
  std::optional<std::filesystem::path> app;
  bool mcp = false;
};

namespace open {
struct Open {
  std::optional<std::string> link;
  bool new_pane = false;
  bool new_tab = false;
  std::optional<std::string> pane;
  bool print = false;
};
}  // namespace open

namespace sign_in {
struct Link {
  std::string url;
  std::optional<std::string> callback;
  std::optional<std::string> state;
};
struct Open {
  std::string url;
  std::optional<std::string> remote;
};
}  // namespace sign_in
struct SignIn {
  std::variant<sign_in::Link, sign_in::Open> command;
};

struct App {
  Unbuilt command;
};

struct DesktopArgs {
  std::optional<std::string> remote;
  std::optional<Unbuilt> command;
};

struct FilesArgs {
  Unbuilt pending;
};

struct Machine {
  std::optional<Unbuilt> command;
};

struct Sync {
  Unbuilt command;
};

struct Pane {
  Unbuilt command;
  std::optional<std::string> pane;  // the PANE its subcommand names
};

enum class TerminalCommand { busy, stop };
struct Terminal {
  TerminalCommand command = TerminalCommand::busy;
};

struct Notifications {
  Unbuilt command;
  std::optional<std::string> socket;  // `source` and `status`: the session's socket
};

struct Notify {
  std::string message;
  bool email = false;
};

struct NoteArgs {
  Unbuilt pending;
};

struct Guide {
  std::optional<GuideTopic> topic;
};

enum class RemindersCommand { run };
struct Reminders {
  std::optional<RemindersCommand> command;
  std::optional<std::filesystem::path> view;
  bool json = false;
};

struct Notebook {
  std::optional<Unbuilt> command;
  bool json = false;
};

struct Wexel {
  std::string via;
};

struct Account {
  Unbuilt command;
};

struct Org {
  Unbuilt command;
};

struct Share {
  Unbuilt command;
};

namespace session {
/// `olva ls`: carries nothing.
struct Ls {};
}  // namespace session

namespace jobs {
struct Ls {
  std::optional<std::string> pane;
  bool json = false;
};
struct Stop {
  std::string job;
  std::optional<std::string> pane;
  bool force = false;
};
}  // namespace jobs
using JobsCommand = std::variant<jobs::Ls, jobs::Stop>;
struct Jobs {
  JobsCommand command;
};

struct InterceptDelivery {
  bool interrupt = false;
  bool no_wait = false;
};
struct Intercept {
  std::string id;
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::string> agent;
  std::optional<std::string> connection;
  std::optional<std::string> folder;
  InterceptDelivery delivery;
  bool options = false;
  bool allow = false;
  bool decline = false;
  bool json = false;
};

namespace bookmarks {
struct Add {
  std::optional<std::string> chat, file, url, pane, target, title, via;
  bool check = false;
};
struct Rm {
  std::string id;
};
struct Open {
  std::optional<std::string> id, target, source;
  bool json = false;
};
struct Command {
  bool json = false;
  std::optional<std::variant<Add, Rm, Open>> command;
};
}  // namespace bookmarks

namespace recent {
struct Command {
  bool json = false;
  bool files = false;
  bool websites = false;
  bool chats = false;
  std::optional<std::string> folder;
  std::optional<std::string> query;
};
}  // namespace recent

namespace images {
struct Command {
  std::string conversation;
  std::optional<std::uint64_t> save;
  std::optional<std::filesystem::path> output;
  bool force = false;
  bool json = false;
};
}  // namespace images

namespace history {
struct Rm {
  std::optional<std::string> id;
  bool all = false;
  bool yes = false;
};
}  // namespace history
struct History {
  std::optional<history::Rm> command;
  bool json = false;
};

struct Import {
  Review review;
  std::vector<ImportSource> from;
  bool json = false;
  std::optional<std::string> remote;
};

struct Log {};

struct Timing {
  std::string id;
  bool json = false;
};

/// The top-level command, one alternative per command in the order of the command list.
using Commands = std::variant<UsageArgs, InteractionsArgs, CatalogArgs, Repo, Runtime, Update, Crash, Config, Theme,
                              Ai, Agents, Doctor, Integrations, BrowserArgs, open::Open, SignIn, App, DesktopArgs,
                              FilesArgs, Machine, Sync, Pane, Terminal, Notifications, Notify, NoteArgs, Guide,
                              Reminders, Notebook, Wexel, Account, Org, Share, session::Ls, Jobs, Intercept,
                              bookmarks::Command, recent::Command, images::Command, History, Import, Log, Timing>;

/// The names of the top-level commands, in the order of `Commands`.
inline constexpr const char* kCommandNames[] = {
    "usage",  "interactions", "catalog", "repo",     "runtime", "update",        "crash",  "config",  "theme",
    "ai",     "agents",       "doctor",  "integrations", "browser", "open",      "sign-in", "app",    "desktop",
    "files",  "machine",      "sync",    "pane",     "terminal", "notifications", "notify", "note",    "guide",
    "reminders", "notebook",  "wexel",   "account",  "org",     "share",         "ls",     "jobs",    "intercept",
    "bookmarks", "recent",    "images",  "history",  "import",  "log",           "timing"};
static_assert(std::size(kCommandNames) == std::variant_size_v<Commands>);

}  // namespace olva::cli
