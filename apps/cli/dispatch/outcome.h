#pragma once
// The outcome of one console command, and the two renderings the run reports a failure with.

#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::cli::dispatch {

/// A failed command: a message and an ordered chain of causes (base::Error's cause chain).
using CommandError = base::Error;

/// Success, or one command error.
using Outcome = base::Result<void>;

/// The honest answer of a command whose subsystem this build does not have yet.
CommandError not_available(std::string_view what);

/// The alternate form: the message, then ": " and each cause's message in turn.
std::string alternate_form(const CommandError& error);

/// The debug form: the message; with causes, a blank line, "Caused by:" and the causes one per line,
/// indented, numbered from 0 when there are two or more.
std::string debug_form(const CommandError& error);

/// The hint lines that follow "olva: <error>" for an alternate form, or "" for none.
std::string failure_hint(std::string_view alternate);

}  // namespace olva::cli::dispatch
