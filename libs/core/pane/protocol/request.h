/*
 * Defines the data types of the pane protocol and, beside them, the macro lines that bind their
 * fields or alternatives to JSON. A line is read into Request, a variant whose active alternative
 * says which operation is meant. Smaller unions such as Window, Transfer and OfferAction travel
 * inside the fields of those alternatives, with tagging of their own. The order of the fields in a
 * record macro is the order they are written in and also their positions in the array form, so
 * {"type":"older","before":10,"count":5} can also be sent as ["older",10,5]. Renaming a struct or
 * moving a field therefore changes the protocol.
 */
#pragma once
// The pane request union: everything a pane's clients send to its server, one object per line,
// tagged by "type". Read and write it through the calls in request_lines.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pane/protocol/app_panel.h"
#include "core/pane/protocol/notes_action.h"
#include "core/pane/protocol/records.h"
#include "core/pane/protocol/view_control.h"

namespace olva::core::pane::protocol {

/// What "create_entry" creates.
enum class EntryKind { file, markdown, view, directory };
// Texts pair with enumerators by position, so the two lists must keep the same order. Any other
// text is refused: "note" fails with a message that lists these four.
OLVA_JSON_ENUM(EntryKind, "file", "markdown", "view", "directory")

/// What "archive_entry" does.
enum class ArchiveOperation { extract, tar_gz, zip };
OLVA_JSON_ENUM(ArchiveOperation, "extract", "tar_gz", "zip")

namespace window {
/// The whole transcript on attaching.
struct All {};
// Has no fields, so its tag is the whole object: {"type":"all"}.
OLVA_JSON_RECORD(All)
/// Only the newest frames.
struct Newest {
  std::uint32_t count = 0;
};
// The 0 in the struct is no reading default: {"type":"newest"} fails with a missing field `count`.
OLVA_JSON_RECORD(Newest, count)
}  // namespace window

/// How much history "watch" sends on attaching.
struct Window : std::variant<window::All, window::Newest> {
  using variant::variant;
};
// With indexes, the tag may also be the variant's position: {"type":1,"count":5} reads as Newest
// with 5 frames and is written back as "newest". Reordering the alternatives would change what
// those numbers mean, and also which one a default-constructed Window holds.
OLVA_JSON_UNION(Window, json::internally_tagged("type").with_indexes())

namespace sharing {
/// Asks what the pane can share.
struct Info {
  std::optional<std::string> path;
};
// An optional field listed plainly may be left out of the object and then reads as empty. It is
// still written: {"type":"info"} comes back as {"type":"info","path":null}.
OLVA_JSON_RECORD(Info, path)
/// Hands the pane a share to serve.
struct Serve {
  Publisher publisher;
  std::optional<std::string> path;
  std::string target;
};
OLVA_JSON_RECORD(Serve, publisher, path, target)
}  // namespace sharing

/// The request carried by "sharing".
struct SharingRequest : std::variant<sharing::Info, sharing::Serve> {
  using variant::variant;
};
// This tag is also called "type", but it sits in the nested object and so does not clash with the
// outer one: {"type":"sharing","request":{"type":"info"}}.
OLVA_JSON_UNION(SharingRequest, json::internally_tagged("type").named("Request"))

namespace transfer {
/// Starts an upload.
struct Begin {
  std::string name;
  std::optional<std::string> mime;
  std::uint64_t size = 0;
};
// Only `mime` may be left out of the object; a missing `name` or `size` is an error.
OLVA_JSON_RECORD(Begin, name, mime, size)
/// The next piece, standard Base64.
struct Chunk {
  std::string data;
};
OLVA_JSON_RECORD(Chunk, data)
/// The upload is complete; lowercase hex SHA-256 of the whole file.
struct Finish {
  std::string sha256;
};
OLVA_JSON_RECORD(Finish, sha256)
/// Gives the upload up.
struct Cancel {};
// Without fields this step is sent as the bare string "Cancel", not as an object.
OLVA_JSON_RECORD(Cancel)
}  // namespace transfer

/// One step of an attachment upload.
struct Transfer : std::variant<transfer::Begin, transfer::Chunk, transfer::Finish, transfer::Cancel> {
  using variant::variant;
};
// External tagging makes the variant's name, in its C++ spelling, the single key around its
// fields: {"Begin":{"name":"n","mime":null,"size":3}}. The bare string form works only for the
// variant without fields, so "Begin" alone is refused.
OLVA_JSON_UNION(Transfer, json::externally_tagged())

namespace offer {
// These records live in their own namespace because names such as Cancel also occur among the
// uploads and the requests, with different fields.
struct Dismiss {
  std::uint64_t id = 0;
};
OLVA_JSON_RECORD(Dismiss, id)
struct Open {
  std::uint64_t id = 0;
};
OLVA_JSON_RECORD(Open, id)
struct Start {
  std::uint64_t id = 0;
};
OLVA_JSON_RECORD(Start, id)
struct Keys {
  std::uint64_t id = 0;
};
OLVA_JSON_RECORD(Keys, id)
struct Method {
  std::uint64_t id = 0;
  std::string method;
};
// Both fields are required; `id` has the same place here as in the other records that carry one.
OLVA_JSON_RECORD(Method, id, method)
struct Key {
  std::uint64_t id = 0;
  std::vector<OfferField> fields;
};
// Carries a list of name and value pairs, as in
// {"Key":{"id":3,"fields":[{"name":"k","value":"v"}]}}. Not to be confused with Keys, which has
// only the `id`.
OLVA_JSON_RECORD(Key, id, fields)
struct Cancel {
  std::uint64_t id = 0;
};
// Unlike the Cancel of an upload, this one has a field, so the bare string "Cancel" is refused
// here.
OLVA_JSON_RECORD(Cancel, id)
struct Agent {
  // From here on the records name an agent by text instead of an offer by number.
  std::string agent;
};
OLVA_JSON_RECORD(Agent, agent)
struct AgentKey {
  std::string agent;
};
OLVA_JSON_RECORD(AgentKey, agent)
struct SignOut {
  std::string agent;
};
OLVA_JSON_RECORD(SignOut, agent)
}  // namespace offer

/// An action on a connection or sign-in offer shown in a conversation.
struct OfferAction : std::variant<offer::Dismiss, offer::Open, offer::Start, offer::Keys, offer::Method, offer::Key,
                                  offer::Cancel, offer::Agent, offer::AgentKey, offer::SignOut> {
  using variant::variant;
};
// Tagged like Transfer: one key, the variant's name. An empty object or one with an unknown key
// such as "Close" fails, the latter with all ten names in the message.
OLVA_JSON_UNION(OfferAction, json::externally_tagged())

struct Request;

/// The variants of the pane request, one record each (tag: the snake_case of the name).
namespace request {
struct Notes {
  std::string root;
  NotesAction action;
};
// The nested action is tagged by "kind" and also takes a position as its tag: 18 reads as "tags",
// while 22 is one past the last valid position.
OLVA_JSON_RECORD(Notes, root, action)
struct Bookmark {
  // May hold bytes that are not UTF-8. write_request checks this field before it writes anything
  // and fails if they are not valid; an empty optional passes.
  std::optional<std::string> directory;
  std::optional<std::string> title;
};
// Neither field is marked as defaulted, so the object may leave both out but the array form needs
// a value, or null, for each.
OLVA_JSON_RECORD(Bookmark, directory, title)
struct Sharing {
  SharingRequest request;
};
OLVA_JSON_RECORD(Sharing, request)
struct ResourceHealth {};
// A request without fields is just its tag, {"type":"resource_health"}; unknown extra fields are
// ignored on reading.
OLVA_JSON_RECORD(ResourceHealth)
struct SyncFile {
  std::string path;
  std::optional<SyncRevision> revision;
  std::optional<Cursor> cursor;
};
// The defaulted mark lets `cursor` be missing from the end of the array form too, while `revision`
// must be given there, as null if there is none.
OLVA_JSON_RECORD(SyncFile, path, revision, (cursor, json::defaulted))
struct ReadPresence {};
OLVA_JSON_RECORD(ReadPresence)
struct WatchPresence {};
OLVA_JSON_RECORD(WatchPresence)
struct PublishPresence {
  PresenceIdentity identity;
  std::optional<PresenceFocus> focus;
};
OLVA_JSON_RECORD(PublishPresence, identity, focus)
struct PreviewFile {
  std::optional<std::string> path;
  std::optional<std::uint64_t> restore_at;
};
// The two marks do different work: defaulted lets a field be absent on reading, skip_empty leaves
// it out on writing. So ["preview_file"] is accepted and written back as
// {"type":"preview_file","path":null}, with no `restore_at`.
OLVA_JSON_RECORD(PreviewFile, (path, json::defaulted), (restore_at, json::defaulted | json::skip_empty))
struct PreviewNoteLink {
  std::string root;
  std::string from;
  std::string target;
  bool wiki = false;
};
// `wiki` has to be sent even when it is false, since only fields marked as defaulted, and optional
// ones in the object form, may be missing.
OLVA_JSON_RECORD(PreviewNoteLink, root, from, target, wiki)
struct LoadFilePreview {
  std::string path;
};
OLVA_JSON_RECORD(LoadFilePreview, path)
struct ReadFileDownload {
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::string> revision;
};
// `offset` uses the full unsigned 64-bit range, up to 18446744073709551615, so a client must not
// pass it through a floating-point number.
OLVA_JSON_RECORD(ReadFileDownload, path, offset, revision)
struct UploadAttachment {
  Transfer transfer;
};
OLVA_JSON_RECORD(UploadAttachment, transfer)
struct Watch {
  Window window;
};
// A missing window becomes a default-constructed one, which holds the first alternative, All. A
// plain {"type":"watch"} thus asks for the whole transcript.
OLVA_JSON_RECORD(Watch, (window, json::defaulted))
struct Older {
  std::uint32_t before = 0;
  std::uint32_t count = 0;
};
// Both numbers are required and must fit in 32 bits without a sign: -1 is an invalid value and
// null an invalid type.
OLVA_JSON_RECORD(Older, before, count)
struct Find {
  std::string query;
};
OLVA_JSON_RECORD(Find, query)
struct JobOutput {
  std::string terminal_id;
};
OLVA_JSON_RECORD(JobOutput, terminal_id)
struct Jobs {};
OLVA_JSON_RECORD(Jobs)
struct KillTerminal {
  std::string terminal_id;
  Signal signal = Signal::term;
};
// Signal::term only serves code that builds the struct; a line must name its signal.
OLVA_JSON_RECORD(KillTerminal, terminal_id, signal)
struct Describe {};
OLVA_JSON_RECORD(Describe)
struct Prompt {
  std::string text;
  std::optional<MessageAuthor> author;
  std::vector<Attachment> attachments;
  std::vector<std::uint32_t> given;
};
// Everything but the text may be left off, so ["prompt","hi"] is a full request with no author and
// two empty lists.
OLVA_JSON_RECORD(Prompt, text, (author, json::defaulted), (attachments, json::defaulted), (given, json::defaulted))
struct Cancel {};
OLVA_JSON_RECORD(Cancel)
struct Quit {
  std::optional<std::string> reason;
  bool replaced = false;
};
// `reason` is written even when empty, `replaced` only when true: {"type":"quit","replaced":false}
// comes back as {"type":"quit","reason":null}.
OLVA_JSON_RECORD(Quit, (reason, json::defaulted), (replaced, json::defaulted | json::skip_empty))
struct Upgrade {
  std::string executable;
};
OLVA_JSON_RECORD(Upgrade, executable)
struct Continue {
  std::string conversation;
};
OLVA_JSON_RECORD(Continue, conversation)
struct SetAgent {
  std::string agent;
};
OLVA_JSON_RECORD(SetAgent, agent)
struct SetFolder {
  std::string folder;
};
OLVA_JSON_RECORD(SetFolder, folder)
struct Repoint {
  std::string folder;
};
OLVA_JSON_RECORD(Repoint, folder)
struct Answer {
  std::uint64_t permission = 0;
  std::optional<std::string> option;
};
// ["answer",7] is enough; the missing option reads as empty and is written as null.
OLVA_JSON_RECORD(Answer, permission, (option, json::defaulted))
struct SendNow {
  std::string text;
  std::optional<MessageAuthor> author;
  std::vector<Attachment> attachments;
  std::vector<std::uint32_t> given;
};
// Has the fields of Prompt, but here the text is defaulted as well, so ["send_now"] alone is valid
// and gives an empty text.
OLVA_JSON_RECORD(SendNow, (text, json::defaulted), (author, json::defaulted), (attachments, json::defaulted), (given, json::defaulted))
struct Run {
  std::string command;
  std::optional<std::string> language;
};
OLVA_JSON_RECORD(Run, command, (language, json::defaulted))
struct StopRun {
  std::uint32_t index = 0;
  Signal signal = Signal::term;
};
OLVA_JSON_RECORD(StopRun, index, signal)
struct RunInput {
  std::uint32_t index = 0;
  std::string text;
  bool paste = false;
};
// `paste` may be missing and then reads as false, but it is still written, as it has no skip_empty
// mark.
OLVA_JSON_RECORD(RunInput, index, text, (paste, json::defaulted))
struct Unqueue {};
OLVA_JSON_RECORD(Unqueue)
struct EditQueued {
  std::uint32_t index = 0;
  std::string text;
  std::optional<MessageAuthor> author;
};
OLVA_JSON_RECORD(EditQueued, index, text, (author, json::defaulted))
struct RemoveQueued {
  std::uint32_t index = 0;
};
OLVA_JSON_RECORD(RemoveQueued, index)
struct ClearQueue {};
OLVA_JSON_RECORD(ClearQueue)
struct Rewind {
  std::uint32_t index = 0;
  std::optional<std::string> text;
  std::optional<MessageAuthor> author;
};
// The array form needs `text` (null for none); the object form may leave it out.
OLVA_JSON_RECORD(Rewind, index, text, (author, json::defaulted))
struct Clear {};
OLVA_JSON_RECORD(Clear)
struct DismissPlan {
  std::string plan_id;
};
OLVA_JSON_RECORD(DismissPlan, plan_id)
struct RetryAgent {
  std::optional<std::string> agent;
};
// {"type":"retry_agent"} is accepted, while the array form needs the place filled:
// ["retry_agent",null].
OLVA_JSON_RECORD(RetryAgent, agent)
struct AskConnection {
  std::string connection;
  // The map iterates in key order, so the order in which the entries arrived is not kept.
  std::map<std::string, std::string> access;
  std::optional<std::string> account;
};
OLVA_JSON_RECORD(AskConnection, connection, access, (account, json::defaulted))
struct AskSecret {
  std::string secret;
};
OLVA_JSON_RECORD(AskSecret, secret)
struct Offer {
  OfferAction action;
};
OLVA_JSON_RECORD(Offer, action)
struct SetOption {
  std::string option;
  std::string value;
};
OLVA_JSON_RECORD(SetOption, option, value)
struct Navigate {
  std::string url;
};
OLVA_JSON_RECORD(Navigate, url)
struct AppControl {
  app_control::Request request;
};
// The inner request is a separate union tagged by "kind", as are those of BrowserControl and
// AppPanel below.
OLVA_JSON_RECORD(AppControl, request)
struct BrowserControl {
  browser_control::Request request;
};
OLVA_JSON_RECORD(BrowserControl, request)
struct AppPanel {
  app_panel::Request request;
};
OLVA_JSON_RECORD(AppPanel, request)
struct Loaded {
  std::string url;
  std::optional<std::string> title;
};
OLVA_JSON_RECORD(Loaded, url, (title, json::defaulted))
struct WriteFile {
  std::string path;
  std::string original;
  std::string text;
};
OLVA_JSON_RECORD(WriteFile, path, original, text)
struct PlaceFile {
  std::string from;
  std::string name;
  std::uint64_t size = 0;
};
OLVA_JSON_RECORD(PlaceFile, from, name, size)
struct ImportFile {
  std::string directory;
  std::string name;
  std::uint64_t size = 0;
};
OLVA_JSON_RECORD(ImportFile, directory, name, size)
struct ReferenceImage {
  std::string from;
  std::string path;
};
OLVA_JSON_RECORD(ReferenceImage, from, path)
struct CreateEntry {
  std::string path;
  EntryKind kind = EntryKind::file;
  std::optional<std::string> zone;
};
// `kind` must be given despite the initializer in the struct; only `zone` may be missing.
OLVA_JSON_RECORD(CreateEntry, path, kind, (zone, json::defaulted))
struct RenameEntry {
  std::string from;
  std::string to;
};
// Has the same fields as CopyEntry. The type of the active alternative, sent as the tag, is all
// that tells the two apart.
OLVA_JSON_RECORD(RenameEntry, from, to)
struct CopyEntry {
  std::string from;
  std::string to;
};
OLVA_JSON_RECORD(CopyEntry, from, to)
struct ArchiveEntry {
  std::string path;
  std::string destination;
  ArchiveOperation operation = ArchiveOperation::extract;
};
OLVA_JSON_RECORD(ArchiveEntry, path, destination, operation)
struct EncryptEntry {
  std::string path;
  Sealing sealing;
};
OLVA_JSON_RECORD(EncryptEntry, path, sealing)
struct ReadEncrypted {
  std::string path;
};
OLVA_JSON_RECORD(ReadEncrypted, path)
struct DecryptEntry {
  std::string path;
  Restored file;
};
OLVA_JSON_RECORD(DecryptEntry, path, file)
struct DeleteEntry {
  std::string path;
  bool permanent = false;
};
// `permanent` is required, so a client has to state it: {"type":"delete_entry","path":"x"} is
// refused.
OLVA_JSON_RECORD(DeleteEntry, path, permanent)
struct ReadTrash {};
OLVA_JSON_RECORD(ReadTrash)
struct RestoreEntry {
  std::string path;
};
OLVA_JSON_RECORD(RestoreEntry, path)
struct RunFile {
  std::string path;
  std::string original;
};
OLVA_JSON_RECORD(RunFile, path, original)
struct NavigateFiles {
  std::string path;
};
OLVA_JSON_RECORD(NavigateFiles, path)
struct CompleteFilesPath {
  std::string path;
};
OLVA_JSON_RECORD(CompleteFilesPath, path)
struct BrowseFiles {
  std::vector<std::string> expanded;
};
OLVA_JSON_RECORD(BrowseFiles, expanded)
struct FilesAt {
  std::string root;
  // Held by pointer because Request is only declared at this point and would otherwise contain
  // itself. The pointer makes this record, and with it Request, movable but not copyable. It can
  // be null in a request built in C++.
  std::unique_ptr<Request> request;
};
// The nested request goes through the same reader, so it may be in array form or be another
// "files_at". Leaving it out is an error.
OLVA_JSON_RECORD(FilesAt, root, request)
struct ToggleDirectory {
  std::string path;
};
OLVA_JSON_RECORD(ToggleDirectory, path)
struct SetAllDirectoriesExpanded {
  bool expanded = false;
};
OLVA_JSON_RECORD(SetAllDirectoriesExpanded, expanded)
struct SelectFile {
  std::string path;
};
OLVA_JSON_RECORD(SelectFile, path)
struct RevealFile {
  std::string path;
};
OLVA_JSON_RECORD(RevealFile, path)
struct PreviewContent {
  std::string url;
};
OLVA_JSON_RECORD(PreviewContent, url)
struct ResolveFileLink {
  std::string path;
};
OLVA_JSON_RECORD(ResolveFileLink, path)
struct ResolveEmbed {
  std::string from;
  std::string src;
};
OLVA_JSON_RECORD(ResolveEmbed, from, src)
struct ReadFileEmbed {
  std::string from;
  std::string src;
};
OLVA_JSON_RECORD(ReadFileEmbed, from, src)
struct ClearFileSelection {};
OLVA_JSON_RECORD(ClearFileSelection)
struct ReadFilesGit {
  std::optional<std::string> path;
  bool diff_only = false;
};
// ["read_files_git",null] is the shortest array form: `path` needs its place, `diff_only` falls
// back to false.
OLVA_JSON_RECORD(ReadFilesGit, path, (diff_only, json::defaulted))
struct SearchFiles {
  std::string query;
  std::string client;
  bool filenames = false;
};
// `filenames` falls back to false when missing and is written either way.
OLVA_JSON_RECORD(SearchFiles, query, client, (filenames, json::defaulted))
struct InstallFileSearch {};
OLVA_JSON_RECORD(InstallFileSearch)
struct ShowHiddenFiles {
  bool show = false;
};
OLVA_JSON_RECORD(ShowHiddenFiles, show)
struct Nudge {};
OLVA_JSON_RECORD(Nudge)
struct Btw {};
OLVA_JSON_RECORD(Btw)
struct BtwPrompt {
  std::string text;
  std::optional<MessageAuthor> author;
  std::vector<Attachment> attachments;
};
// Prompt without `given`; the author and the attachments may be left off in the same way.
OLVA_JSON_RECORD(BtwPrompt, text, (author, json::defaulted), (attachments, json::defaulted))
struct BtwAnswer {
  std::uint64_t permission = 0;
  std::optional<std::string> option;
};
OLVA_JSON_RECORD(BtwAnswer, permission, (option, json::defaulted))
struct BtwCancel {};
OLVA_JSON_RECORD(BtwCancel)
struct BtwFork {};
OLVA_JSON_RECORD(BtwFork)
struct BtwClear {};
OLVA_JSON_RECORD(BtwClear)
struct Fork {};
OLVA_JSON_RECORD(Fork)
}  // namespace request

/// A pane request.
struct Request
    : std::variant<
          request::Notes, request::Bookmark, request::Sharing, request::ResourceHealth, request::SyncFile,
          request::ReadPresence, request::WatchPresence, request::PublishPresence, request::PreviewFile,
          request::PreviewNoteLink, request::LoadFilePreview, request::ReadFileDownload,
          request::UploadAttachment, request::Watch, request::Older, request::Find, request::JobOutput,
          request::Jobs, request::KillTerminal, request::Describe, request::Prompt, request::Cancel,
          request::Quit, request::Upgrade, request::Continue, request::SetAgent, request::SetFolder,
          request::Repoint, request::Answer, request::SendNow, request::Run, request::StopRun,
          request::RunInput, request::Unqueue, request::EditQueued, request::RemoveQueued,
          request::ClearQueue, request::Rewind, request::Clear, request::DismissPlan, request::RetryAgent,
          request::AskConnection, request::AskSecret, request::Offer, request::SetOption, request::Navigate,
          request::AppControl, request::BrowserControl, request::AppPanel, request::Loaded,
          request::WriteFile, request::PlaceFile, request::ImportFile, request::ReferenceImage,
          request::CreateEntry, request::RenameEntry, request::CopyEntry, request::ArchiveEntry,
          request::EncryptEntry, request::ReadEncrypted, request::DecryptEntry, request::DeleteEntry,
          request::ReadTrash, request::RestoreEntry, request::RunFile, request::NavigateFiles,
          request::CompleteFilesPath, request::BrowseFiles, request::FilesAt, request::ToggleDirectory,
          request::SetAllDirectoriesExpanded, request::SelectFile, request::RevealFile,
          request::PreviewContent, request::ResolveFileLink, request::ResolveEmbed, request::ReadFileEmbed,
          request::ClearFileSelection, request::ReadFilesGit, request::SearchFiles,
          request::InstallFileSearch, request::ShowHiddenFiles, request::Nudge, request::Btw,
          request::BtwPrompt, request::BtwAnswer, request::BtwCancel, request::BtwFork, request::BtwClear,
          request::Fork
> {
  using variant::variant;
  OLVA_JSON_UNION_MOVE_MEMBERS(Request);
};
// Its variants' readers call a null "unit value" in their texts.
OLVA_JSON_UNION(Request, json::internally_tagged("type").says_unit_value())
OLVA_JSON_EXTERN(Request);

/// The tag of a request ("prompt", "files_at", ...).
std::string_view request_tag(const Request& request);

}  // namespace olva::core::pane::protocol
