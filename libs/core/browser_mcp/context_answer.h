#pragma once
// The answers of `olva_context` and `olva_machines`: what the viewer has on screen, which
// organizations the account reaches and the one to act in, and an organization's machines. The
// desktop builds the context answer with its viewer; this process builds it without one when no
// desktop shows the conversation, from the account lookups the program installs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/record.h"
#include "base/result.h"
#include "client/account_records.h"
#include "wexel/geometry.h"

namespace olva::core::browser_mcp {

/// A file open in one of the viewer's panes.
struct OpenFile {
  std::string pane_id;
  std::string name;
  std::string path;
  std::string place;
  std::string space_id;
  std::string space_label;
  std::string tab_label;
};
OLVA_JSON_RECORD(OpenFile, pane_id, name, path, place, space_id, space_label, tab_label)

/// An organization machine as the account sees it; credentials and notes are never part of it.
struct MachineSummary {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::vector<std::string> accounts;
  std::optional<std::string> brought;
  std::string vault;
  std::optional<std::string> host_key;
  bool sealable = false;
};
OLVA_JSON_RECORD(MachineSummary, id, name, host, port, accounts, brought, vault, host_key, sealable)

/// What the viewer's window shows.
struct ViewerState {
  std::optional<std::string> selected_pane;
  std::optional<wexel::Layout> layout;
  std::vector<OpenFile> open_files;
  std::optional<std::string> connection;
};

/// The desktop's side of the context: its selected organization, what it shows, its connection.
struct Viewer {
  std::optional<std::string> selected_organization;
  ViewerState state;
  std::optional<std::string> connection;
};

/// The organizations the account reaches, or the account's failure text.
using OrganizationsOutcome = std::variant<std::vector<client::OrgSummary>, std::string>;

/// The organization to act in: its id, or the question to put to the person.
struct OrganizationQuestion {
  std::string text;
};
using OrganizationChoice = std::variant<std::string, OrganizationQuestion>;

/// The visible panes of a tab: all of them, or only the focused one (as the whole tab) when zoomed.
std::vector<wexel::PaneRect> visible_pane_rects(const wexel::Layout& layout);

/// The open files of the visible panes, in the open files' order.
std::vector<OpenFile> visible_open_files(const std::vector<OpenFile>& files, const std::vector<std::string>& visible);

/// {connection, selected_pane, visible_panes, open_files}.
base::json::Value build_viewing(const ViewerState& state);

/// The whole context answer, keys in the order agents read them.
base::json::Value build_context_answer(const std::string& conversation_pane, const std::optional<Viewer>& viewer,
                                       const OrganizationsOutcome& organizations, const OrganizationChoice& choice);

/// "This machine's own sign-in: " and the text.
std::string own_sign_in_error_text(std::string_view text);

/// {machines, unreadable}.
base::json::Value machines_answer(const std::vector<MachineSummary>& machines, std::uint32_t unreadable);

/// What this process asks of the account for the answers it builds itself.
struct AccountLookups {
  /// The account's organizations.
  std::function<base::async::Task<base::Result<std::vector<client::OrgSummary>>>()> organizations;
  /// The organization this machine belongs to (its id).
  std::function<base::async::Task<base::Result<std::string>>()> machine_organization;
  /// An organization's machines (by id or slug) and how many records could not be opened.
  std::function<base::async::Task<base::Result<std::pair<std::vector<MachineSummary>, std::uint32_t>>>(std::string org)>
      machines;
};

/// Installs the account lookups of this process; until then every lookup fails "not signed in".
void set_account_lookups(AccountLookups lookups);

/// The context answer without a viewer: both lookups run at once and the answer waits for both.
base::async::Task<base::json::Value> local_context_answer(std::string conversation_pane);

/// The machines answer from the account, or the failure with the own-sign-in prefix.
base::async::Task<base::Result<base::json::Value>> local_machines_answer(std::string org);

}  // namespace olva::core::browser_mcp
