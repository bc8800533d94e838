#pragma once
// The view-control channel through which agents act in browser and conversation panes: the same
// request and message shapes for browser control and app control, differing only in the action.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

namespace output {
/// A result given as JSON text.
struct Page {
  std::string json;
};
OLVA_JSON_RECORD(Page, json)
/// An image: its data as text and its media type.
struct Image {
  std::string data;
  std::string mime;
};
OLVA_JSON_RECORD(Image, data, mime)
/// The action returned nothing.
struct Done {};
OLVA_JSON_RECORD(Done)
}  // namespace output

namespace browser_control {

/// What a view action produced; shared by both channels.
struct Output : std::variant<output::Page, output::Image, output::Done> {
  using variant::variant;
};
OLVA_JSON_UNION(Output, json::internally_tagged("kind"))

namespace action {
struct Snapshot {};
OLVA_JSON_RECORD(Snapshot)
struct Screenshot {};
OLVA_JSON_RECORD(Screenshot)
struct Navigate {
  std::string url;
};
OLVA_JSON_RECORD_STYLED(Navigate, json::record_style("Navigate").deny_unknown(), url)
struct Click {
  std::string reference;
};
OLVA_JSON_RECORD_STYLED(Click, json::record_style("Click").deny_unknown(), reference)
struct Fill {
  std::string reference;
  std::string text;
};
OLVA_JSON_RECORD_STYLED(Fill, json::record_style("Fill").deny_unknown(), reference, text)
struct Select {
  std::string reference;
  std::string value;
};
OLVA_JSON_RECORD_STYLED(Select, json::record_style("Select").deny_unknown(), reference, value)
struct Submit {
  std::string reference;
};
OLVA_JSON_RECORD_STYLED(Submit, json::record_style("Submit").deny_unknown(), reference)
struct Scroll {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
OLVA_JSON_RECORD_STYLED(Scroll, json::record_style("Scroll").deny_unknown(), x, y)
struct Back {};
OLVA_JSON_RECORD(Back)
struct Forward {};
OLVA_JSON_RECORD(Forward)
struct Reload {};
OLVA_JSON_RECORD(Reload)
}  // namespace action

/// A browser action carried out by a browser pane's renderer.
struct Action : std::variant<action::Snapshot, action::Screenshot, action::Navigate, action::Click, action::Fill,
                             action::Select, action::Submit, action::Scroll, action::Back, action::Forward,
                             action::Reload> {
  using variant::variant;
};
OLVA_JSON_UNION(Action, json::internally_tagged("action").with_indexes())

}  // namespace browser_control

namespace app_control {

/// The desktop program's native interfaces an agent may open.
enum class AppInterface {
  settings, account, organizations, machines, phone, feedback, notices, about, search, commands, approve_device,
  other_devices
};
OLVA_JSON_ENUM(AppInterface, "settings", "account", "organizations", "machines", "phone", "feedback", "notices",
               "about", "search", "commands", "approve_device", "other_devices")

/// A section of the desktop program's settings.
enum class SettingsSection {
  account, general, notifications, workspaces, files, browser, organizations, appearance, keybindings, overview,
  integrations, shared_folders, schedules, agents, conversations, import, automation, tools
};
OLVA_JSON_ENUM(SettingsSection, "account", "general", "notifications", "workspaces", "files", "browser",
               "organizations", "appearance", "keybindings", "overview", "integrations", "shared_folders",
               "schedules", "agents", "conversations", "import", "automation", "tools")

namespace action {
struct Context {};
OLVA_JSON_RECORD(Context)
struct Machines {
  std::string org;
};
OLVA_JSON_RECORD_STYLED(Machines, json::record_style("Machines").deny_unknown(), org)
struct Open {
  AppInterface interface = AppInterface::settings;
  std::optional<SettingsSection> section;
};
OLVA_JSON_RECORD_STYLED(Open, json::record_style("Open").deny_unknown(), interface, section)
struct NavigateSettings {
  SettingsSection section = SettingsSection::account;
};
OLVA_JSON_RECORD_STYLED(NavigateSettings, json::record_style("NavigateSettings").deny_unknown(), section)
}  // namespace action

/// An app action carried out by the desktop window that shows a conversation.
struct Action : std::variant<action::Context, action::Machines, action::Open, action::NavigateSettings> {
  using variant::variant;
};
OLVA_JSON_UNION(Action, json::internally_tagged("action"))

}  // namespace app_control

/// The view-control request and message shapes over one action record.
template <class ActionT>
struct ViewControl {
  /// Registers the connection as a renderer.
  struct Attach {
    Renderer renderer;
  };
  /// Lists the attached renderers.
  struct List {};
  /// Asks a renderer to perform an action.
  struct Act {
    std::string renderer;
    ActionT action;
    std::optional<std::string> source;
  };
  /// A renderer reports an action's end.
  struct Complete {
    std::string id;
    std::optional<browser_control::Output> output;
    std::optional<std::string> error;
  };
  struct Request : std::variant<Attach, List, Act, Complete> {
    using std::variant<Attach, List, Act, Complete>::variant;
  };

  struct Ready {};
  struct Renderers {
    std::vector<Renderer> renderers;
  };
  struct Execute {
    std::string id;
    ActionT action;
  };
  struct Output {
    browser_control::Output output;
  };
  struct Message : std::variant<Ready, Renderers, Execute, Output> {
    using std::variant<Ready, Renderers, Execute, Output>::variant;
  };
};

// The two instances of the channel, each described for the record layer.
#define OLVA_PANE_VIEW_CONTROL(VC)                                                                  \
  OLVA_JSON_RECORD_NAMED(VC::Attach, "Attach", renderer)                                            \
  OLVA_JSON_RECORD_NAMED(VC::List, "List")                                                          \
  OLVA_JSON_RECORD_NAMED(VC::Act, "Act", renderer, action, (source, json::defaulted))               \
  OLVA_JSON_RECORD_NAMED(VC::Complete, "Complete", id, (output, json::defaulted), (error, json::defaulted)) \
  OLVA_JSON_UNION_NAMES(VC::Request, json::internally_tagged("kind").named("Request"), "attach", "list", "act", \
                        "complete")                                                                 \
  OLVA_JSON_RECORD_NAMED(VC::Ready, "Ready")                                                        \
  OLVA_JSON_RECORD_NAMED(VC::Renderers, "Renderers", renderers)                                     \
  OLVA_JSON_RECORD_NAMED(VC::Execute, "Execute", id, action)                                        \
  OLVA_JSON_RECORD_NAMED(VC::Output, "Output", output)                                              \
  OLVA_JSON_UNION_NAMES(VC::Message, json::internally_tagged("kind").named("Message").with_indexes(), "ready", "renderers", \
                        "execute", "output")

namespace browser_control {
using Channel = ViewControl<Action>;
/// A view-control request of a browser pane.
using Request = Channel::Request;
/// A view-control message of a browser pane.
using Message = Channel::Message;
}  // namespace browser_control

namespace app_control {
using Channel = ViewControl<Action>;
/// A view-control request of a conversation pane.
using Request = Channel::Request;
/// A view-control message of a conversation pane.
using Message = Channel::Message;
}  // namespace app_control

OLVA_PANE_VIEW_CONTROL(browser_control::Channel)
OLVA_PANE_VIEW_CONTROL(app_control::Channel)

}  // namespace olva::core::pane::protocol
