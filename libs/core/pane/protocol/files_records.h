#pragma once
// Records of a files pane's state, its summary, share subjects and transcript find hits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/pane/protocol/preview_records.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// The task facts of a listing entry.
struct FileTodo {
  bool done = false;
  std::optional<std::uint8_t> priority;
  std::string original;
  std::string due;
  std::string repeat;
};
OLVA_JSON_RECORD(FileTodo, done, priority, original, due, repeat)

/// What a listing entry is.
enum class FileEntryKind { directory, file, symlink, executable, archive, backup };
OLVA_JSON_ENUM(FileEntryKind, "directory", "file", "symlink", "executable", "archive", "backup")

/// One listing entry of a files pane.
struct FileEntry {
  std::string path;
  std::string name;
  FileEntryKind kind = FileEntryKind::file;
  std::uint32_t depth = 0;
  bool expanded = false;
  bool encrypted = false;
  std::optional<FileTodo> todo;
};
OLVA_JSON_RECORD(FileEntry, path, name, kind, depth, expanded, encrypted, todo)

/// The whole visible state of a files pane.
struct FilesState {
  PresenceSnapshot presence;
  std::string root;
  std::uint64_t location = 0;
  std::vector<FileEntry> entries;
  std::optional<FilePreview> selected;
  bool show_hidden = false;
  std::optional<std::string> error;
  bool closed = false;
};
OLVA_JSON_RECORD(FilesState, (presence, json::defaulted), root, (location, json::defaulted), entries,
                 (selected, json::defaulted), show_hidden, (error, json::defaulted), closed)

/// The answer to a client that attaches to a files pane.
struct FilesSummary {
  std::string id;
  std::string cwd;
  FilesState state;
};
OLVA_JSON_RECORD(FilesSummary, id, cwd, state)

/// What kind of thing a pane offers to share.
enum class SubjectKind { chat, file, browser };
OLVA_JSON_ENUM(SubjectKind, "chat", "file", "browser")

/// What a pane offers to share.
struct Subject {
  SubjectKind kind = SubjectKind::chat;
  std::string target;
  std::string title;
};
OLVA_JSON_RECORD(Subject, kind, target, title)

/// One hit of a find over a conversation's transcript.
struct Match {
  std::uint32_t index = 0;
  std::string excerpt;
};
OLVA_JSON_RECORD(Match, index, excerpt)

/// The Git state of a files pane's folder. The repositories, changed files and diff are the Git
/// code's own records, carried whole.
struct FilesGit {
  std::string branch;
  std::vector<json::Value> repositories;
  std::optional<std::string> warning;
  std::vector<json::Value> files;
  json::Value diff;
  std::optional<std::string> note;
};
OLVA_JSON_RECORD(FilesGit, branch, repositories, warning, files, (diff, json::defaulted), note)

/// The result of a content search under a files pane's root. The hits and the missing tool the
/// search needs belong to the search code, carried whole.
struct FileSearch {
  std::vector<json::Value> hits;
  bool limited = false;
  std::optional<std::string> warning;
  json::Value prerequisite;
};
OLVA_JSON_RECORD(FileSearch, hits, limited, warning, (prerequisite, json::defaulted))

}  // namespace olva::core::pane::protocol
