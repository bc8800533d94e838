#pragma once
// Saved agent connections: named ways of running Claude or Codex, with the vendor's own account or
// through an organization's provider integration. The record and its rules, how a person's name
// picks one, and the store `<data home>/agent-connections/connections.json`, changed only under
// the exclusive lock on `connections.lock` beside it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace olva::core::agents {

namespace setup {
/// The agent signs in with its vendor's account, kept in the connection's own folder.
struct Subscription {
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
OLVA_JSON_RECORD_STYLED(Subscription, base::json::record_style("Subscription").deny_unknown())
/// The agent runs against a model provider whose credentials a saved integration supplies.
struct Provider {
  std::string organization;
  std::string integration;
  std::optional<std::string> endpoint;
  std::optional<std::string> deployment;
  friend bool operator==(const Provider&, const Provider&) = default;
};
OLVA_JSON_RECORD_STYLED(Provider, base::json::record_style("Provider").deny_unknown(), organization, integration,
                        (endpoint, base::json::defaulted), (deployment, base::json::defaulted))
}  // namespace setup

/// How a connection reaches its agent, tagged by "kind".
struct Setup : std::variant<setup::Subscription, setup::Provider> {
  using variant::variant;
};
OLVA_JSON_UNION(Setup, base::json::internally_tagged("kind").named("Setup"))

/// One saved agent connection.
struct Connection {
  std::string id;
  std::string label;
  std::string agent;
  Setup setup;
};
OLVA_JSON_RECORD_STYLED(Connection, base::json::record_style("Connection").deny_unknown(), id, label, agent, setup)

bool same_setup(const Setup& a, const Setup& b);
bool is_provider(const Connection& c);

/// 1 to 80 bytes of ASCII letters, digits, "_" and "-".
bool valid_connection_id(std::string_view id);

/// Nothing when the connection keeps every rule, else the message of the first rule it breaks.
std::optional<std::string> validate_agent_connection(const Connection& connection);

/// By id (byte for byte) first, then by a non-empty label equal ignoring ASCII case; `agent`, when
/// given, filters both. The error says there is none or names the ids of several.
base::Result<Connection> find_agent_connection(const std::vector<Connection>& connections,
                                               std::optional<std::string_view> agent, std::string_view name);

/// A JSON array of connections, then only white space.
base::Result<std::vector<Connection>> read_connections_json(std::string_view text);

/// `<data home>/agent-connections` (`OLVA_HOME` when set and not empty, else `<home>/.olva`).
base::Result<std::filesystem::path> agent_connections_dir();
/// `<agent connections folder>/connections.json`.
base::Result<std::filesystem::path> agent_connections_path();
/// `<agent connections folder>/<id>`, not created; refuses a malformed id.
base::Result<std::filesystem::path> agent_connection_dir(std::string_view id);

/// The list in file order; a missing or empty file is an empty list. Takes no lock.
base::Result<std::vector<Connection>> load_saved_agent_connections(const std::filesystem::path& path);
/// This computer's saved connections.
base::Result<std::vector<Connection>> saved_agent_connections();

/// The saved connection with exactly this id, which must be one of `agent`'s; else "Invalid agent
/// connection ID", "Agent connection <id> is not saved on this machine" or "<id> is a <its agent>
/// connection, not a <agent> connection".
base::Result<Connection> match_agent_connection_id(std::string_view agent, std::string_view id);

/// Adds the connection, or changes the label of the saved one with its id (its agent and setup
/// must stay as they are).
base::Result<void> save_agent_connection(const Connection& connection);
/// Removes the saved connections with this id (none saved is no error).
base::Result<void> remove_saved_agent_connection(std::string_view id);
/// Gives saved connections new labels; a change that would break a rule, or names no saved
/// connection, is skipped.
base::Result<void> relabel_agent_connections(const std::filesystem::path& path,
                                             const std::vector<std::pair<std::string, std::string>>& changes);

/// Creates the folder with its parents; refuses a symbolic link.
base::Result<void> prepare_agent_connections_folder(const std::filesystem::path& folder);

/// Replaces a file whole through a temporary sibling, keeping the old file's mode; a symbolic link
/// has the file it points to replaced; a read-only file refuses with "configuration is read-only".
base::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

/// The whole file as UTF-8 text; a missing file is the empty text; else "<path>: <error>".
base::Result<std::string> read_text_if_present(const std::filesystem::path& path);

}  // namespace olva::core::agents
