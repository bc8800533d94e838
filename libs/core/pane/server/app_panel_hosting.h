#pragma once
// A browser pane's side of app panels: shows a panel, reads it back, and takes each submission of
// its page, hands a new one to the conversation the panel came from and records it once that
// conversation has acknowledged it. One lock per pane, held across that delivery, makes the pane's
// panel requests run one at a time.

#include <chrono>
#include <memory>

#include "core/pane/server/browser_pane.h"

namespace olva::core::pane {

/// How long a conversation pane has to acknowledge a submission.
inline constexpr std::chrono::seconds kSubmissionAckLimit{10};

/// The app panel host of one browser pane.
std::shared_ptr<AppPanelHost> new_app_panel_hosting();

}  // namespace olva::core::pane
