#pragma once
// Handing one request to a pane that has only just been opened: connect at once when its session
// answers, else wait for its endpoint while watching its terminal, so that a program that ends
// before it serves gives its reason (and its first printed line) instead of an endless wait.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/async/runtime.h"
#include "core/pane/protocol/request.h"

namespace olva::core::pane {

/// How handing the request over ended.
struct NoteLinkOutcome {
  /// The pane's session took the request and answered it.
  struct Delivered {};
  /// The request did not get through; the caller's wording of the link failure.
  struct NotReached {
    std::string text;
  };
  /// The pane's program ended (or its pane closed) before its session answered: the first line
  /// the program printed, else the reason.
  struct PaneEnded {
    std::string text;
  };
  std::variant<Delivered, NotReached, PaneEnded> what;
};

/// The first line of `text` that holds more than white space, trimmed; none when there is none.
std::optional<std::string> first_text_line(std::string_view text);

/// Hands `request` to the pane (of `machine`, none: this computer) once its session can take it.
/// `describe_failure` turns a link failure's text into the caller's message. Neither the wait nor
/// the exchange has a time limit of its own: a caller that needs one drops the operation.
base::async::Task<NoteLinkOutcome> link_note_to_pane(protocol::Request request, std::string pane_id,
                                                     std::optional<std::string> machine,
                                                     std::function<std::string(std::string)> describe_failure);

}  // namespace olva::core::pane
