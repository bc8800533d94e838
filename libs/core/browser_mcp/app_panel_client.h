#pragma once
// App panels from outside the browser pane: which conversation a panel comes from, showing a panel
// in a named pane or in the content pane of the agent's tab, one app panel request and its panel,
// and what an agent reads back of a panel. Every exchange is one pane protocol request.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/pane/client/pane_actions.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"

namespace olva::core::browser_mcp {

/// Opens `address` in the content pane of the tab that holds `source_pane`; gives that pane's id.
using ContentPaneOpener =
    std::function<base::async::Task<base::Result<std::string>>(std::string source_pane, std::string address)>;

/// Installs how this process opens content panes (the workspace layout's side); none refuses.
void set_content_pane_opener(ContentPaneOpener opener);

/// Opens `address` beside `source_pane` through the installed opener.
base::async::Task<base::Result<std::string>> show_in_content_pane(std::string source_pane, std::string address);

/// One request to a pane and its answer, or the link error's text.
base::async::Task<base::Result<core::pane::protocol::Response>> ask_pane(std::string pane,
                                                                       core::pane::protocol::Request request);

/// The conversation behind `origin_pane` (none without one).
base::async::Task<base::Result<std::optional<core::pane::protocol::Origin>>> find_panel_origin(
    std::optional<std::string> origin_pane);

/// One app panel request to a pane and the panel it answers with. A submission is stamped with the
/// local author first (`services`; none refuses a submission).
base::async::Task<base::Result<core::pane::protocol::AppPanel>> request_panel(
    std::string pane, core::pane::protocol::app_panel::Request request,
    const core::pane::PaneActionServices* services = nullptr);

/// Shows the input in `target`, for the conversation of `origin_pane` when there is one.
base::async::Task<base::Result<core::pane::protocol::AppPanel>> show_panel_in_pane(
    std::string input, std::string target, std::optional<std::string> origin_pane);

/// Opens about:blank in the content pane of the origin pane's tab and shows the input there; gives
/// that pane's id and its panel. An input that would be refused opens nothing.
base::async::Task<base::Result<std::pair<std::string, core::pane::protocol::AppPanel>>> show_panel_in_content_pane(
    std::string input, std::optional<std::string> origin_pane);

/// What an agent reads of a panel: {document, title, values, cursor, missedEvents, events after `after`}.
base::json::Value panel_read_answer(const core::pane::protocol::AppPanel& panel, std::uint64_t after);

/// The JSON text of a submission {document, id, action, values}; a new random id when none is given.
base::Result<std::string> make_submission_text(const std::string& document, const std::string& action,
                                               std::string_view values, std::optional<std::string> id);

}  // namespace olva::core::browser_mcp
