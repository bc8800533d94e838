/*
 * Defines the events that report changes in a conversation, together with the option and
 * connection-offer records they carry. Each payload is a plain struct followed by a macro that
 * gives its JSON fields; `Update` joins the payloads into one variant, and `OfferStep` does the
 * same for the stages of an offer. A reader picks the alternative by its outer key and then reads
 * that struct's fields. The JSON code of `Update` is only declared here and is made once in
 * update.cpp.
 */
#pragma once
// The conversation event carried by the response "update": one variant per kind of change, each
// written as a one-member object named after the variant ("Closing" as a bare string).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pane/protocol/conversation_records.h"
#include "core/pane/protocol/timing_report.h"

namespace olva::core::pane::protocol {

/// What a session option sets.
enum class SessionOptionKind { model, thought_level, mode, agent, connection, folder, other, preference };
// The names pair with the enumerators by position, so a new kind needs its name at the same place
// in this list.
OLVA_JSON_ENUM(SessionOptionKind, "model", "thought_level", "mode", "agent", "connection", "folder", "other",
               "preference")

/// One value a session option offers.
struct Choice {
  std::string value;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> group;
  std::optional<std::string> key;
};
// The order of the fields here is their order in the written JSON, so moving one changes the text
// that the round-trip tests compare.
OLVA_JSON_RECORD(Choice, value, name, description, group, key)

/// One option of the agent session (a model, a mode, ...).
struct SessionOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  SessionOptionKind kind = SessionOptionKind::other;
  std::string current;
  std::optional<std::string> pending;
  std::vector<Choice> choices;
  std::string label;
  std::optional<std::string> opens;
};
OLVA_JSON_RECORD(SessionOption, id, name, description, kind, current, pending, choices, label, opens)

/// What the side conversation is doing.
enum class AsideDoing { working, blocked };
OLVA_JSON_ENUM(AsideDoing, "Working", "Blocked")

/// One way to sign in to an offered service.
struct AuthChoice {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
OLVA_JSON_RECORD(AuthChoice, id, name, description)

namespace offer_step {
// As the first alternative of `OfferStep`, this is what a default-constructed step holds. Putting
// another struct first would change where a new `ConnectionOffer` starts.
struct Ready {};
OLVA_JSON_RECORD(Ready)
struct Preparing {};
OLVA_JSON_RECORD(Preparing)
struct Planning {};
OLVA_JSON_RECORD(Planning)
struct Choose {
  std::vector<AuthChoice> methods;
};
OLVA_JSON_RECORD(Choose, methods)
struct Browser {
  std::string url;
  std::optional<std::string> code;
  bool paste = false;
};
OLVA_JSON_RECORD(Browser, url, code, paste)
struct Key {
  std::optional<std::string> page;
  std::vector<std::string> fields;
};
OLVA_JSON_RECORD(Key, page, fields)
struct Device {
  std::string url;
  std::string fingerprint;
};
OLVA_JSON_RECORD(Device, url, fingerprint)
struct Review {
  std::vector<std::string> lines;
  std::vector<std::string> fields;
};
OLVA_JSON_RECORD(Review, lines, fields)
struct Installing {};
OLVA_JSON_RECORD(Installing)
struct Verifying {};
OLVA_JSON_RECORD(Verifying)
struct SigningOut {};
OLVA_JSON_RECORD(SigningOut)
struct Failed {
  std::string message;
};
OLVA_JSON_RECORD(Failed, message)
}  // namespace offer_step

/// Where a connection offer's set-up flow stands.
struct OfferStep : std::variant<offer_step::Ready, offer_step::Preparing, offer_step::Planning, offer_step::Choose,
                                offer_step::Browser, offer_step::Key, offer_step::Device, offer_step::Review,
                                offer_step::Installing, offer_step::Verifying, offer_step::SigningOut,
                                offer_step::Failed> {
  using variant::variant;
};
// The alternative's name becomes the outer key, as in {"Browser":{"url":...}}, so renaming a step
// struct changes the format.
OLVA_JSON_UNION(OfferStep, json::externally_tagged())

/// An offer to bring a saved connection to a machine.
struct ConnectionOffer {
  std::uint64_t id = 0;
  std::string connection;
  std::string label;
  std::optional<std::string> description;
  std::vector<std::string> access;
  std::string machine;
  bool dismissed = false;
  std::optional<std::string> keys;
  OfferStep step;
};
OLVA_JSON_RECORD(ConnectionOffer, id, connection, label, description, access, machine, dismissed, keys, step)

namespace update {
struct Frame {
  std::uint32_t index = 0;
  // A frame of an unknown kind doesn't fail the whole event: {"Strange":{"x":1}} reads as an
  // Unknown frame that keeps only the kind "Strange".
  LenientFrame frame;
};
OLVA_JSON_RECORD(Frame, index, frame)
struct Status {
  ConversationStatus status = ConversationStatus::starting;
};
OLVA_JSON_RECORD(Status, status)
struct Activity {
  // The qualifier is needed: inside this struct plain `Activity` names the struct itself, which is
  // still incomplete here. The same goes for `PermissionRequest`, `Run` and `Usage` below.
  std::optional<protocol::Activity> activity;
};
OLVA_JSON_RECORD(Activity, activity)
struct Aside {
  // Empty is written as null, and a missing field reads as empty too, so {"Aside":{}} says that
  // nothing is being done.
  std::optional<AsideDoing> doing;
};
OLVA_JSON_RECORD(Aside, doing)
struct Options {
  std::vector<SessionOption> options;
};
OLVA_JSON_RECORD(Options, options)
struct PermissionRequest {
  protocol::PermissionRequest permission;
};
OLVA_JSON_RECORD(PermissionRequest, permission)
struct PermissionResolved {
  std::uint64_t id = 0;
};
OLVA_JSON_RECORD(PermissionResolved, id)
struct Agent {
  std::string agent;
  std::string session_id;
  bool can_fork = false;
};
// `json::defaulted` lets a sender leave `can_fork` out; it then reads as false. Writing still
// includes the field.
OLVA_JSON_RECORD(Agent, agent, session_id, (can_fork, json::defaulted))
struct Rewound {
  std::vector<LenientFrame> frames;
  std::vector<protocol::Run> runs;
};
// The two lists differ in strictness: an odd entry in `frames`, even the number 42, becomes
// Unknown, while an unknown frame inside a run fails the whole event. Missing `runs` read as an
// empty list.
OLVA_JSON_RECORD(Rewound, frames, (runs, json::defaulted))
struct Queued {
  std::vector<std::string> messages;
  std::vector<std::uint32_t> attachment_counts;
};
OLVA_JSON_RECORD(Queued, messages, (attachment_counts, json::defaulted))
struct Jobs {
  std::vector<BackgroundJob> jobs;
};
OLVA_JSON_RECORD(Jobs, jobs)
struct Run {
  std::uint32_t index = 0;
  protocol::Run run;
};
OLVA_JSON_RECORD(Run, index, run)
struct Usage {
  protocol::Usage usage;
};
OLVA_JSON_RECORD(Usage, usage)
struct Timing {
  TimingReport report;
};
OLVA_JSON_RECORD(Timing, report)
struct Notice {
  std::string message;
};
OLVA_JSON_RECORD(Notice, message)
struct SetupRequired {
  AgentFailure failure;
};
OLVA_JSON_RECORD(SetupRequired, failure)
struct Offer {
  std::optional<ConnectionOffer> offer;
};
OLVA_JSON_RECORD(Offer, offer)
struct Stderr {
  std::string line;
};
OLVA_JSON_RECORD(Stderr, line)
struct Closing {};
// With no fields to carry, this is written as the bare string "Closing". Reading also takes
// {"Closing":null} and {"Closing":{}}.
OLVA_JSON_RECORD(Closing)
struct Closed {
  std::string reason;
};
OLVA_JSON_RECORD(Closed, reason)
}  // namespace update

/// One conversation event.
struct Update : std::variant<update::Frame, update::Status, update::Activity, update::Aside, update::Options,
                             update::PermissionRequest, update::PermissionResolved, update::Agent, update::Rewound,
                             update::Queued, update::Jobs, update::Run, update::Usage, update::Timing,
                             update::Notice, update::SetupRequired, update::Offer, update::Stderr, update::Closing,
                             update::Closed> {
  using variant::variant;
  OLVA_JSON_UNION_MEMBERS(Update);
};
// The order of the alternatives sets `index()` and the order of names in the error for an unknown
// variant. The tests depend on both, so a new event needs a matching row at the same place there.
OLVA_JSON_UNION(Update, json::externally_tagged())
OLVA_JSON_EXTERN(Update);

}  // namespace olva::core::pane::protocol
