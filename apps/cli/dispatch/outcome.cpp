/*
 * Builds the texts shown for a failed command: the one-line form, the multi-line form with its
 * causes, and the hint chosen by searching the one-line form for known phrases.
 */
#include "cli/dispatch/outcome.h"

#include <vector>

namespace olva::cli::dispatch {

CommandError not_available(std::string_view what) {
  return CommandError(base::ErrorKind::unavailable, std::string(what) + " is not available in this build");
}

std::string alternate_form(const CommandError& error) { return error.to_string(); }

std::string debug_form(const CommandError& error) {
  std::string out = error.message;
  std::vector<const base::Error*> causes;
  for (const base::Error* c = error.cause.get(); c; c = c->cause.get()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "\n    ";
    // Two causes "b" and "c" under "a" print as "0: b" and "1: c"; a single cause gets no number.
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += causes[i]->message;
  }
  return out;
}

// The phrases are tested in order, so a text holding both gets the first hint only.
std::string failure_hint(std::string_view alternate) {
  if (alternate.find("no service may perform this") != std::string_view::npos)
    return "       this machine cannot prove a person is here, and no setting changes\n"
           "       that. A member has to run this from their own machine.\n";
  if (alternate.find("needs a fresh proof") != std::string_view::npos)
    return "       run `olva account confirm`, then run this again.\n";
  return {};
}

}  // namespace olva::cli::dispatch
