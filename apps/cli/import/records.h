#pragma once
// What a conversation import finds (`Scan`) and does (`Outcome`), in the JSON form that
// `olva import --json` writes and that a machine's answer is read from.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "cli/commands/records.h"

namespace olva::cli {

OLVA_JSON_ENUM(ImportSource, "claude", "codex")

/// What was found of one source app, counted by the state of its conversations.
struct Found {
  ImportSource source = ImportSource::claude;
  bool present = false;
  std::uint32_t new_ = 0;
  std::uint32_t imported = 0;
  std::uint32_t in_olva = 0;
  std::uint32_t folder_gone = 0;
  std::uint32_t archived = 0;
};
OLVA_JSON_RECORD(Found, source, present, (new_, base::json::rename("new")), imported, in_olva, folder_gone, archived)

/// A folder the found conversations ran in.
struct Folder {
  std::string path;
  std::optional<std::string> name;
  bool exists = false;
  std::uint32_t conversations = 0;
  std::uint32_t new_ = 0;
  std::uint32_t imported = 0;
  bool project = false;
  bool bookmarked = false;
  bool temporary = false;
};
OLVA_JSON_RECORD(Folder, path, name, exists, conversations, (new_, base::json::rename("new")), imported, project,
                 bookmarked, temporary)

namespace import_state {
struct New {};
OLVA_JSON_RECORD(New)
struct Imported {
  std::string conversation;
};
OLVA_JSON_RECORD(Imported, conversation)
struct InOlva {
  std::string conversation;
};
OLVA_JSON_RECORD(InOlva, conversation)
struct FolderGone {};
OLVA_JSON_RECORD(FolderGone)
struct Archived {};
OLVA_JSON_RECORD(Archived)
}  // namespace import_state

/// Where a found conversation stands: new, already imported, already in Olva, its folder gone, archived.
struct State : std::variant<import_state::New, import_state::Imported, import_state::InOlva, import_state::FolderGone,
                            import_state::Archived> {
  using variant::variant;
};
OLVA_JSON_UNION(State, base::json::internally_tagged("kind"))

/// One conversation found.
struct Candidate {
  ImportSource source = ImportSource::claude;
  std::string session_id;
  std::string title;
  std::string cwd;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool pinned = false;
  State state;
};
OLVA_JSON_RECORD(Candidate, source, session_id, title, cwd, created_at, updated_at, pinned, state)

/// How many conversations of one source app were imported.
struct Count {
  ImportSource source = ImportSource::claude;
  std::uint32_t count = 0;
};
OLVA_JSON_RECORD(Count, source, count)

/// What a scan found.
struct Scan {
  std::vector<Found> sources;
  std::vector<Folder> folders;
  std::vector<Candidate> conversations;
  std::vector<std::string> problems;
};
OLVA_JSON_RECORD(Scan, sources, folders, conversations, problems)

/// What an import did.
struct Outcome {
  std::vector<Count> imported;
  std::uint32_t bookmarked = 0;
  std::vector<std::string> problems;
  Scan scan;
};
OLVA_JSON_RECORD(Outcome, imported, bookmarked, problems, scan)

}  // namespace olva::cli
