#pragma once
// The builders and readers of the subsystems that own a command's subcommands or arguments. The
// top-level command list hands each such command to its builder while the grammar is built, and
// the command's part of the parse result to its reader afterwards. Until a subsystem brings its
// own grammar, its builder adds only what the command list fixes, and its commands take any words.

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/support.h"

namespace olva::cli {

// Console account commands.
Command build_usage_commands(Command cmd);
ParseResult<UsageArgs> read_usage_command(const Matches& m);
Command build_account_commands(Command cmd);
ParseResult<Account> read_account_command(const Matches& m);

// Console organization membership commands.
Command build_org_commands(Command cmd);
ParseResult<Org> read_org_command(const Matches& m);

// Console machine inventory and connection.
Command build_repo_commands(Command cmd);
ParseResult<Repo> read_repo_command(const Matches& m);

// Console machine add and configuration.
Command build_machine_commands(Command cmd);
bool is_machine_subcommand(std::string_view name);
ParseResult<Unbuilt> read_machine_command(const Matches& sub);

/// One machine an organization holds: its name, and its organization where several hold that name.
void add_named(Command& c);

// Console machine apps, catalog and services.
/// The subcommands of `olva machine services`: backups, lock, ls and supply.
void add_services_subcommands(Command& services);
Command build_machine_apps_command();
Command build_machine_folders_command();
Command build_catalog_commands(Command cmd);
ParseResult<CatalogArgs> read_catalog_command(const Matches& m);

// Console agent and AI commands.
Command build_agents_commands(Command cmd);
bool is_agents_subcommand(std::string_view name);
ParseResult<Unbuilt> read_agents_command(const Matches& m);

// Console integration commands.
Command build_integrations_commands(Command cmd);
bool is_integrations_subcommand(std::string_view name);
ParseResult<Unbuilt> read_integrations_command(const Matches& m);

// Console repositories, notebooks, reminders and bookmarks; notes.
Command build_notebook_commands(Command cmd);
bool is_notebook_subcommand(std::string_view name);
ParseResult<Unbuilt> read_notebook_command(const Matches& m);

// Console notes.
ParseResult<Review> review_from_matches(const Matches& m);
Command build_files_commands(Command cmd);
ParseResult<FilesArgs> read_files_command(const Matches& m);
Command build_note_commands(Command cmd);
ParseResult<NoteArgs> read_note_command(const Matches& m);
ParseResult<history::Rm> read_history_command(const Matches& m);

// Console files.
Command build_sync_commands(Command cmd);
ParseResult<Sync> read_sync_command(const Matches& m);
Command build_recent_commands(Command cmd);
ParseResult<recent::Command> read_recent_command(const Matches& m);

// Console browser, desktop and app commands.
Command build_browser_commands(Command cmd);
ParseResult<BrowserArgs> read_browser_command(const Matches& m);
ParseResult<SignIn> read_sign_in_command(const Matches& m);
Command build_app_commands(Command cmd);
ParseResult<App> read_app_command(const Matches& m);
Command build_desktop_commands(Command cmd);
ParseResult<DesktopArgs> read_desktop_command(const Matches& m);
Command build_reminders_commands(Command cmd);

// Console sharing, pane, notification and maintenance commands.
Command build_pane_commands(Command cmd);
ParseResult<Pane> read_pane_command(const Matches& m);
Command build_notifications_commands(Command cmd);
ParseResult<Notifications> read_notifications_command(const Matches& m);
Command build_share_commands(Command cmd);
ParseResult<Share> read_share_command(const Matches& m);
ParseResult<bookmarks::Command> read_bookmarks_command(const Matches& m);
/// The value check of `TOOL` of `olva doctor install`; the words in the order they are offered.
extern const std::vector<std::string> kPrerequisiteWords;
std::optional<PrerequisiteId> prerequisite_from_word(std::string_view word);
/// The value check of `[TOPIC]` of `olva guide`.
std::optional<std::string> check_guide_topic(std::string_view value);
std::optional<GuideTopic> parse_guide_topic(std::string_view value);

// Console conversations and pane faces.
ParseResult<JobsCommand> read_jobs_command(const Matches& m);
ParseResult<InterceptDelivery> read_intercept_delivery(const Matches& m);
ParseResult<images::Command> read_images_command(const Matches& m);
/// The step of a conversation import run on another machine.
enum class ImportStep { scan, import };
std::string remote_import_command(const std::vector<ImportSource>& sources, ImportStep step);

}  // namespace olva::cli
