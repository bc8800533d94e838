/*
 * Gives the JSON form of the notes actions and of their answers. Each action is a plain struct
 * with its own record, and NotesAction joins them into one variant whose alternative is told by a
 * "kind" tag; NotesResult does the same for answers. Member names double as JSON keys unless a
 * record renames them, so renaming a member changes the messages. A new action needs its struct,
 * its record and a place in the variant's list.
 */
#pragma once
// The notes board actions carried by the pane request "notes".

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// How a note property's value is typed.
enum class NotePropertyKind { text, number, checkbox, date, tags };
// The strings pair with the enumerators by position, so both lists must change together: date is
// written as "Date".
OLVA_JSON_ENUM(NotePropertyKind, "Text", "Number", "Checkbox", "Date", "Tags")

/// One property change of "set_properties".
struct NotePropertyEdit {
  std::string key;
  std::string original;
  NotePropertyKind kind = NotePropertyKind::text;
  // Can be absent, which stays distinct from an empty string; SetProperty's value has no such
  // state.
  std::optional<std::string> value;
};
OLVA_JSON_RECORD(NotePropertyEdit, key, original, kind, value)

/// A board card's new rank.
struct NoteRank {
  std::string path;
  // A double leaves room between neighbours: a card can go between ranks 1 and 2 with 1.5, leaving
  // both untouched.
  double rank = 0;
};
OLVA_JSON_RECORD(NoteRank, path, rank)

/// An example note to add.
struct ExampleNote {
  std::string path;
  std::string text;
};
OLVA_JSON_RECORD(ExampleNote, path, text)

namespace notes_action {
// Carries no data, but still needs a type and a record so that the variant can name it. As the
// first alternative it is also what a default-constructed NotesAction holds.
struct Templates {};
OLVA_JSON_RECORD(Templates)
struct ConfigureTemplates {
  std::optional<std::string> folder;
};
OLVA_JSON_RECORD(ConfigureTemplates, folder)
struct CreateFromTemplate {
  std::string path;
  // The underscore is there because template is a C++ keyword; the record restores the plain name,
  // so the JSON key is "template".
  std::string template_;
  std::string defaults;
};
OLVA_JSON_RECORD(CreateFromTemplate, path, (template_, json::rename("template")), defaults)
struct InsertTemplate {
  std::string path;
  std::string template_;
  std::string original;
};
OLVA_JSON_RECORD(InsertTemplate, path, (template_, json::rename("template")), original)
struct SaveViewTemplate {
  std::string name;
  std::string source;
};
OLVA_JSON_RECORD(SaveViewTemplate, name, source)
struct Find {
  std::string query;
};
OLVA_JSON_RECORD(Find, query)
struct Resolve {
  std::string from;
  std::string target;
  bool wiki = false;
  bool create = false;
};
OLVA_JSON_RECORD(Resolve, from, target, wiki, create)
struct Backlinks {
  std::string path;
};
OLVA_JSON_RECORD(Backlinks, path)
struct History {
  std::string path;
};
OLVA_JSON_RECORD(History, path)
struct Recover {
  std::string path;
  std::string version;
  std::string destination;
};
OLVA_JSON_RECORD(Recover, path, version, destination)
struct Base {
  std::string path;
  std::optional<std::string> view;
};
OLVA_JSON_RECORD(Base, path, view)
struct Watch {
  std::string path;
  std::optional<std::string> view;
  // Not marked as defaulted in the record, so a JSON object has to name it even when it is 0.
  std::uint64_t after = 0;
};
OLVA_JSON_RECORD(Watch, path, view, after)
struct SaveBase {
  std::string path;
  // Optional, unlike the original of SetProperty, so that no original at all can be told from an
  // empty one.
  std::optional<std::string> original;
  std::string source;
  std::optional<std::string> view;
};
// A message without "view" still reads and leaves it empty.
OLVA_JSON_RECORD(SaveBase, path, original, source, (view, json::defaulted))
struct SetProperty {
  std::string path;
  std::string key;
  std::string original;
  // Cannot be called kind, because the union writes its tag under "kind" in the same JSON object.
  // NotePropertyEdit may use that name since its objects are nested inside edits.
  NotePropertyKind property_kind = NotePropertyKind::text;
  std::string value;
};
OLVA_JSON_RECORD(SetProperty, path, key, original, property_kind, value)
struct SetProperties {
  std::string path;
  // All edits apply to the one path above; each carries its own key, original and kind.
  std::vector<NotePropertyEdit> edits;
};
OLVA_JSON_RECORD(SetProperties, path, edits)
struct CreateNote {
  std::string path;
  std::string text;
};
OLVA_JSON_RECORD(CreateNote, path, text)
struct AddExamples {
  std::string folder;
  std::vector<ExampleNote> notes;
};
OLVA_JSON_RECORD(AddExamples, folder, notes)
struct RemoveNote {
  std::string path;
};
OLVA_JSON_RECORD(RemoveNote, path)
struct Tags {};
OLVA_JSON_RECORD(Tags)
struct RenameNote {
  std::string path;
  std::string name;
  std::optional<std::string> zone;
};
OLVA_JSON_RECORD(RenameNote, path, name, (zone, json::defaulted))
struct MoveNote {
  std::string path;
  std::string folder;
};
OLVA_JSON_RECORD(MoveNote, path, folder)
struct MoveCard {
  std::string path;
  std::string key;
  std::string original;
  std::string group;
  // Each entry names its own path, so one move can give new ranks to other cards as well.
  std::vector<NoteRank> ranks;
};
OLVA_JSON_RECORD(MoveCard, path, key, original, group, ranks)
}  // namespace notes_action

/// One action on the notes under a files root.
struct NotesAction
    : std::variant<notes_action::Templates, notes_action::ConfigureTemplates, notes_action::CreateFromTemplate,
                   notes_action::InsertTemplate, notes_action::SaveViewTemplate, notes_action::Find,
                   notes_action::Resolve, notes_action::Backlinks, notes_action::History, notes_action::Recover,
                   notes_action::Base, notes_action::Watch, notes_action::SaveBase, notes_action::SetProperty,
                   notes_action::SetProperties, notes_action::CreateNote, notes_action::AddExamples,
                   notes_action::RemoveNote, notes_action::Tags, notes_action::RenameNote, notes_action::MoveNote,
                   notes_action::MoveCard> {
  using variant::variant;
};
// The tag sits beside the action's own fields, as in an object with "kind" and "query" for Find.
// No alternative may therefore have a field whose JSON key is "kind".
OLVA_JSON_UNION(NotesAction, json::internally_tagged("kind").with_indexes())

namespace notes_result {
// The members' own records belong to the notes code and are carried whole.
struct Templates {
  // A json::Value takes whatever JSON stands here, so its shape is not checked when the answer is
  // read.
  json::Value catalog;
};
OLVA_JSON_RECORD(Templates, catalog)
struct Location {
  json::Value location;
};
OLVA_JSON_RECORD(Location, location)
/// A link that resolves outside the notes folder.
struct Outside {
  json::Value path;
  json::Value line;
};
OLVA_JSON_RECORD(Outside, path, line)
struct History {
  json::Value versions;
};
OLVA_JSON_RECORD(History, versions)
struct Base {
  json::Value table;
};
OLVA_JSON_RECORD(Base, table)
struct Tags {
  json::Value tags;
};
OLVA_JSON_RECORD(Tags, tags)
struct Matches {
  json::Value rows;
};
OLVA_JSON_RECORD(Matches, rows)
}  // namespace notes_result

/// The answer to a notes action.
struct NotesResult : std::variant<notes_result::Templates, notes_result::Location, notes_result::Outside,
                                  notes_result::History, notes_result::Base, notes_result::Tags,
                                  notes_result::Matches> {
  using variant::variant;
};
// Several alternatives share their names with actions, such as History and Base, so code handling
// both has to qualify them by namespace.
OLVA_JSON_UNION(NotesResult, json::internally_tagged("kind"))

}  // namespace olva::core::pane::protocol
