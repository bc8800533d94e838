#pragma once
// The app panel's own request union, carried by the pane request "app_panel".

#include <optional>
#include <string>
#include <variant>

#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol::app_panel {

/// Which conversation the pane's panel belongs to.
struct Origin {};
OLVA_JSON_RECORD(Origin)
/// Hands a panel event to a conversation.
struct Deliver {
  std::string conversation;
  std::string document;
  std::string title;
  AppPanelEvent event;
  std::optional<MessageAuthor> author;
};
OLVA_JSON_RECORD(Deliver, conversation, document, title, event, (author, json::defaulted))
/// Shows a panel described by JSON text.
struct Show {
  std::string json;
  std::optional<protocol::Origin> origin;
};
OLVA_JSON_RECORD(Show, json, (origin, json::defaulted))
/// The panel the pane shows now.
struct Read {};
OLVA_JSON_RECORD(Read)
/// Submits the panel.
struct Submit {
  std::string message;
  std::optional<MessageAuthor> author;
};
OLVA_JSON_RECORD(Submit, message, (author, json::defaulted))

/// A request about a pane's app panel.
struct Request : std::variant<Origin, Deliver, Show, Read, Submit> {
  using variant::variant;
};
OLVA_JSON_UNION(Request, json::internally_tagged("kind"))

}  // namespace olva::core::pane::protocol::app_panel
