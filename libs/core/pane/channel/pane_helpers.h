#pragma once
// What a pane shows, as the pane client names it, and small pure helpers of the pane client and
// its neighbours: re-rooting a path, a bounded sample list, matching an adapter's authorization,
// and picking endpoint names out of a folder listing.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pane/protocol/pane_kind.h"

namespace olva::core::pane {

/// One entry of the pane kind catalogue.
struct PaneKindEntry {
  protocol::PaneKind kind;
  std::string_view name;
  std::string_view label;
  std::string_view entry_id;  // empty for some
  std::vector<std::string_view> aliases;
  std::uint8_t group;
  std::optional<protocol::PaneKind> content;  // unset for the new-chat entry
  std::optional<std::string_view> program;  // the layout document's program; none for new chat
};

/// The catalogue, in its walking order: new chat, chat, files, terminal, browser, machine, remote
/// desktop, mirror.
extern const std::array<PaneKindEntry, 8> PANE_KINDS;

/// The catalogue entry of a kind.
const PaneKindEntry& pane_kind_entry(protocol::PaneKind kind);
/// "new chat", "chat", ... for 0 to 7.
std::string_view pane_kind_name(protocol::PaneKind kind);
/// The program a layout pane running this kind records ("chat", "shell", ...); none for new chat.
std::optional<std::string_view> pane_kind_program(protocol::PaneKind kind);

/// `path` moved along with the folder `old_root` to `new_root`: the new root for the root itself,
/// the new root, "/" and the rest for a path below it, none otherwise ("/" is the only separator).
std::optional<std::string> rebase_path(std::string_view path, std::string_view old_root, std::string_view new_root);

/// Appends a sample and keeps the 60 newest, oldest first.
void push_sample(std::vector<double>& samples, double value);

/// The package an agent adapter is installed from.
struct AdapterPackage {
  std::string source;
  std::string name;
  bool operator==(const AdapterPackage&) const = default;
};

/// An adapter as an authorization saved it, or as a connection declares it.
struct AdapterIdentity {
  std::vector<std::string> command;
  std::optional<AdapterPackage> package;
};

/// Whether a saved authorization belongs to the declared adapter: equal command lists, and when
/// the declared adapter names a package, the saved one names the same source and name.
bool adapter_authorization_matches(const AdapterIdentity& saved, const AdapterIdentity& declared);

/// The trimmed lines of a folder listing that end in ".sock", in listing order.
std::vector<std::string> socket_names(std::string_view listing);

/// Turns a typed text into an address: trimmed; empty gives "about:blank"; a text with "://" or
/// beginning with "about:" stays; a bare port (":8080" or "8080") is this computer's loopback
/// name on that port; anything else gets a scheme (plain for loopback names, secure otherwise).
std::string normalise_browser_address(std::string_view text);

}  // namespace olva::core::pane
