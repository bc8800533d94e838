#pragma once
// The browser pane's handler: which requests it serves, which it refuses and with what words,
// and how it moves the pane's address.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/pane/channel/pane_helpers.h"
#include "core/pane/channel/pane_shared.h"
#include "core/pane/channel/serve.h"
#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/pane_records.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/tasks/user_service.h"

namespace olva::core::pane {

/// A page to put among the recently visited websites.
struct WebsiteVisit {
  std::string url;
  std::optional<std::string> via;
  std::string label;  // the page's title, or its address when it has none
  std::filesystem::path cwd;
};

/// Puts a visit among the recent places; gives the failure of that record.
using WebsiteVisitRecorder = std::function<base::Result<void>(const WebsiteVisit&)>;

struct BrowserPane;

/// The app panel code as a browser pane reaches it.
class AppPanelHost {
 public:
  virtual ~AppPanelHost() = default;
  /// Serves one app panel request against the pane; may wait as long as the panel needs.
  virtual base::async::Task<base::Result<protocol::AppPanel>> serve_app_panel_request(
      protocol::request::AppPanel request, BrowserPane& pane) = 0;
};

/// A browser pane as its handler sees it.
struct BrowserPane {
  std::shared_ptr<PaneShared<protocol::BrowserState>> state;
  /// Set when the pane shows this machine's desktop.
  bool shows_desktop = false;
  /// Where visits are recorded; none records nothing.
  WebsiteVisitRecorder record_visit;
  /// Starts the share host when something is served; none means this computer's user services.
  UserServiceManager* services = nullptr;
  /// None: `app_panel` is answered with an error (`browser_pane_handler` gives the standard host).
  std::shared_ptr<AppPanelHost> app_panels;
};

/// The pane's summary, from a copy of its state.
protocol::BrowserSummary browser_summary(const BrowserPane& pane);

/// Moves the pane to the normalised address; nothing changes (and nobody is told) when the pane
/// is closed or already shows exactly that address. Gives whether watchers were told.
bool set_browser_address(PaneShared<protocol::BrowserState>& state, std::string_view typed);

/// Serves one request on a browser pane, or refuses it with the sentence naming the pane kind it
/// belongs to.
base::async::Task<Handled> serve_browser_request(protocol::Request request, BrowserPane& pane,
                                                 PaneConnection& connection);

}  // namespace olva::core::pane
