/*
 * Gives each kind of pane reply its own struct and joins them in one variant, so a Response holds
 * exactly one reply at a time. The macro after each struct names its fields, and that order is
 * both the order they are written in and the order the array form of a line is read in. A struct's
 * place in the variant's list is its index, which response_tag turns into the tag. Optional fields
 * read as none when absent and fields marked defaulted fall back to an empty list, while the
 * others must be present. The union's copying, moving and JSON code is made once, in units of its
 * own.
 */
#pragma once
// The pane response union: everything a pane server says to its clients, one object per line,
// tagged by "type". Read and write it through the calls in response_lines.h.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pane/protocol/conversation_records.h"
#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/machine_records.h"
#include "core/pane/protocol/notes_action.h"
#include "core/pane/protocol/pane_records.h"
#include "core/pane/protocol/records.h"
#include "core/pane/protocol/update.h"
#include "core/pane/protocol/view_control.h"

namespace olva::core::pane::protocol {

/// The variants of the pane response, one record each (tag: the snake_case of the name).
namespace response {
// Most variants' readers call a null "unit value" in their texts; those of the line decoder's own
// variants (serving, found, job_output, unqueued) say "null", as the union itself does.
inline constexpr auto kSaysUnitValue = json::record_style().says_unit_value();
struct Jobs {
  std::vector<BackgroundJob> jobs;
};
OLVA_JSON_RECORD_STYLED(Jobs, kSaysUnitValue, jobs)
struct Notes {
  NotesResult result;
};
OLVA_JSON_RECORD_STYLED(Notes, kSaysUnitValue, result)
struct Bookmark {
  // The qualifier is needed: inside this struct the bare name means the struct itself, still
  // incomplete here, so the member would not compile. AppPanel, FilesGit, FileSearch and Update
  // below qualify their member for the same reason.
  protocol::Bookmark bookmark;
};
OLVA_JSON_RECORD_STYLED(Bookmark, kSaysUnitValue, bookmark)
struct Shareable {
  Subject subject;
};
OLVA_JSON_RECORD_STYLED(Shareable, kSaysUnitValue, subject)
struct Serving {
  // An absent key and a null both read as none, and none is written back as "note":null, not left
  // out.
  std::optional<std::string> note;
};
OLVA_JSON_RECORD(Serving, note)

struct ResourceHealth {
  HealthReading reading;
};
OLVA_JSON_RECORD_STYLED(ResourceHealth, kSaysUnitValue, reading)
struct FileSynced {
  SyncRevision revision;
  // Defaulted covers only an absent key, which gives an empty list. An explicit null is still an
  // error.
  std::vector<Cursor> cursors;
};
OLVA_JSON_RECORD_STYLED(FileSynced, kSaysUnitValue, revision, (cursors, json::defaulted))
struct AppPanelOrigin {
  std::string conversation;
};
OLVA_JSON_RECORD_STYLED(AppPanelOrigin, kSaysUnitValue, conversation)
struct Asked {
  std::string told;
};
OLVA_JSON_RECORD_STYLED(Asked, kSaysUnitValue, told)
struct Forked {
  std::string conversation;
};
OLVA_JSON_RECORD_STYLED(Forked, kSaysUnitValue, conversation)
struct Presence {
  PresenceSnapshot presence;
};
OLVA_JSON_RECORD_STYLED(Presence, kSaysUnitValue, presence)
struct AttachmentUploaded {
  Attachment attachment;
};
OLVA_JSON_RECORD_STYLED(AttachmentUploaded, kSaysUnitValue, attachment)
struct Attached {
  // The id inside this summary may be replaced after the response is built; see set_summary_id,
  // which handles the five attached variants.
  Summary session;
};
OLVA_JSON_RECORD_STYLED(Attached, kSaysUnitValue, session)
struct BrowserAttached {
  BrowserSummary browser;
};
OLVA_JSON_RECORD_STYLED(BrowserAttached, kSaysUnitValue, browser)
struct Browser {
  BrowserState state;
};
OLVA_JSON_RECORD_STYLED(Browser, kSaysUnitValue, state)
struct AppPanel {
  protocol::AppPanel panel;
};
OLVA_JSON_RECORD_STYLED(AppPanel, kSaysUnitValue, panel)
struct MachineAttached {
  MachineSummary machine;
};
OLVA_JSON_RECORD_STYLED(MachineAttached, kSaysUnitValue, machine)
struct Machine {
  MachineState state;
};
OLVA_JSON_RECORD_STYLED(Machine, kSaysUnitValue, state)
struct FilesAttached {
  FilesSummary files;
};
OLVA_JSON_RECORD_STYLED(FilesAttached, kSaysUnitValue, files)
struct Files {
  FilesState state;
};
OLVA_JSON_RECORD_STYLED(Files, kSaysUnitValue, state)
struct FilePreview {
  // On the wire this is an object with a single key, such as "Ok"; a map holding both "Ok" and
  // "Err" is refused.
  PreviewResult result;
};
OLVA_JSON_RECORD_STYLED(FilePreview, kSaysUnitValue, result)
struct Trash {
  std::vector<Trashed> items;
};
OLVA_JSON_RECORD_STYLED(Trash, kSaysUnitValue, items)
struct FilePlaced {
  std::string reference;
};
OLVA_JSON_RECORD_STYLED(FilePlaced, kSaysUnitValue, reference)
struct FileDownloadChunk {
  std::string data;
  std::string revision;
  std::uint64_t size = 0;
};
OLVA_JSON_RECORD_STYLED(FileDownloadChunk, kSaysUnitValue, data, revision, size)
struct FilesGit {
  protocol::FilesGit git;
};
OLVA_JSON_RECORD_STYLED(FilesGit, kSaysUnitValue, git)
struct FileLocations {
  std::vector<std::string> paths;
};
OLVA_JSON_RECORD_STYLED(FileLocations, kSaysUnitValue, paths)
struct EncryptedFile {
  std::string text;
};
OLVA_JSON_RECORD_STYLED(EncryptedFile, kSaysUnitValue, text)
struct FileSearch {
  protocol::FileSearch search;
};
OLVA_JSON_RECORD_STYLED(FileSearch, kSaysUnitValue, search)
struct ContentPreview {
  // Unqualified, this name would find response::FilePreview above, which wraps a PreviewResult,
  // and not the record meant here.
  protocol::FilePreview file;
};
OLVA_JSON_RECORD_STYLED(ContentPreview, kSaysUnitValue, file)
struct FileLink {
  std::string path;
};
OLVA_JSON_RECORD_STYLED(FileLink, kSaysUnitValue, path)
struct RemoteAttached {
  RemoteSummary remote;
};
OLVA_JSON_RECORD_STYLED(RemoteAttached, kSaysUnitValue, remote)
struct Remote {
  RemoteState state;
};
OLVA_JSON_RECORD_STYLED(Remote, kSaysUnitValue, state)
struct History {
  std::vector<LenientFrame> frames;
  std::vector<PermissionRequest> permissions;
  std::vector<SessionOption> options;
  std::vector<Command> commands;
  std::vector<std::string> queued;
  // Read as a list of its own: the record does not compare its length with queued, and either key
  // may be absent.
  std::vector<std::uint32_t> queued_attachment_counts;
  std::optional<Usage> usage;
  std::vector<BackgroundJob> jobs;
  std::vector<protocol::Run> runs;
  // Not the size of frames: a valid history can carry two frames and a total of 7.
  std::uint32_t total = 0;
};
// Only frames, permissions, options and total must be present. A line with just those reads with
// the other lists empty and usage none, and is written back with all ten fields.
OLVA_JSON_RECORD_STYLED(History, kSaysUnitValue, frames, permissions, options, (commands, json::defaulted),
                        (queued, json::defaulted), (queued_attachment_counts, json::defaulted), usage,
                        (jobs, json::defaulted), (runs, json::defaulted), total)
struct Older {
  // The zero serves values built in code. A line without this key does not get it but fails with
  // "missing field `before`".
  std::uint32_t before = 0;
  std::vector<LenientFrame> frames;
};
OLVA_JSON_RECORD_STYLED(Older, kSaysUnitValue, before, frames)
struct Found {
  // The array form needs both fields after the tag: ["found","q"] fails with length 1 where 2 are
  // expected, so the tag is not counted.
  std::string query;
  std::vector<Match> matches;
};
OLVA_JSON_RECORD(Found, query, matches)

struct JobOutput {
  std::string terminal_id;
  std::string output;
};
OLVA_JSON_RECORD(JobOutput, terminal_id, output)

struct Update {
  protocol::Update update;
};
OLVA_JSON_RECORD_STYLED(Update, kSaysUnitValue, update)
struct AppControl {
  app_control::Message message;
};
OLVA_JSON_RECORD_STYLED(AppControl, kSaysUnitValue, message)
struct BrowserControl {
  browser_control::Message message;
};
OLVA_JSON_RECORD_STYLED(BrowserControl, kSaysUnitValue, message)
struct Unqueued {
  // None is a valid answer and is written as "text":null, so a relay filter can clear the text and
  // still send the reply.
  std::optional<std::string> text;
};
OLVA_JSON_RECORD(Unqueued, text)

struct Folder {
  std::string folder;
};
OLVA_JSON_RECORD_STYLED(Folder, kSaysUnitValue, folder)
struct Ok {};
// With no fields, the array form may hold the tag alone: ["ok",1] is refused, while unknown keys
// in the object form are passed over.
OLVA_JSON_RECORD(Ok)
struct Error {
  std::string message;
};
OLVA_JSON_RECORD_STYLED(Error, kSaysUnitValue, message)
struct Dropped {
  std::string message;
};
OLVA_JSON_RECORD_STYLED(Dropped, kSaysUnitValue, message)
}  // namespace response

/// A pane response.
struct Response
    : std::variant<
          response::Jobs, response::Notes, response::Bookmark, response::Shareable, response::Serving,
          response::ResourceHealth, response::FileSynced, response::AppPanelOrigin, response::Asked,
          response::Forked, response::Presence, response::AttachmentUploaded, response::Attached,
          response::BrowserAttached, response::Browser, response::AppPanel, response::MachineAttached,
          response::Machine, response::FilesAttached, response::Files, response::FilePreview,
          response::Trash, response::FilePlaced, response::FileDownloadChunk, response::FilesGit,
          response::FileLocations, response::EncryptedFile, response::FileSearch, response::ContentPreview,
          response::FileLink, response::RemoteAttached, response::Remote, response::History, response::Older,
          response::Found, response::JobOutput, response::Update, response::AppControl,
          response::BrowserControl, response::Unqueued, response::Folder, response::Ok, response::Error,
          response::Dropped
> {
  using variant::variant;
  // Declares the special members that response.cpp and response_copy.cpp define, so that each is
  // made for this long variant in one unit.
  OLVA_JSON_UNION_MEMBERS(Response);
};
// Read as a whole line, a failure inside a variant's fields carries no position.
OLVA_JSON_UNION(Response, json::internally_tagged("type").unplaced_field_failures())
OLVA_JSON_EXTERN(Response);

/// The tag of a response ("ok", "history", ...).
std::string_view response_tag(const Response& response);

}  // namespace olva::core::pane::protocol
