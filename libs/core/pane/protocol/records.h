#pragma once
// Small records that the pane requests and responses both carry: message authors, attachments,
// presence, co-editing cursors, live-edit revisions, share publishers, file sealing and restoring,
// app panels and view renderers. Each is described once for the record layer.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::core::pane::protocol {

namespace json = olva::base::json;

/// Key material and editor positions: bytes written as arrays of integers 0..255.
using Bytes = std::vector<std::uint8_t>;

/// The person on whose behalf a message is sent.
struct MessageAuthor {
  std::string id;
  std::string name;
  std::optional<std::string> picture;
};
OLVA_JSON_RECORD(MessageAuthor, id, name, picture)

namespace attachment {
/// An image sent inline (Base64 bytes).
struct Image {
  std::string data;
  std::string mime;
};
OLVA_JSON_RECORD(Image, data, mime)
/// Text given as the attachment itself.
struct Text {
  std::string text;
};
OLVA_JSON_RECORD(Text, text)
/// A file passed by its path.
struct File {
  std::string path;
  std::optional<std::string> mime;
};
OLVA_JSON_RECORD(File, path, mime)
}  // namespace attachment

/// What an attachment holds.
struct AttachmentContent : std::variant<attachment::Image, attachment::Text, attachment::File> {
  using variant::variant;
};
OLVA_JSON_UNION(AttachmentContent, json::externally_tagged())

/// A file or a text given with a prompt.
struct Attachment {
  std::string name;
  AttachmentContent content;
};
OLVA_JSON_RECORD(Attachment, name, content)

/// The person a client publishes as present.
struct PresenceIdentity {
  std::string id;
  std::string name;
  std::optional<std::string> person_id;
  std::optional<std::string> picture;
};
OLVA_JSON_RECORD(PresenceIdentity, id, name, person_id, picture)

namespace presence_target {
/// A file, with the line the actor is at when known.
struct File {
  std::string path;
  std::optional<std::uint32_t> line;
};
OLVA_JSON_RECORD(File, path, line)
/// A browser pane and the renderer showing it.
struct Browser {
  std::string pane;
  std::string renderer;
};
OLVA_JSON_RECORD(Browser, pane, renderer)
/// A conversation pane.
struct Chat {
  std::string pane;
};
OLVA_JSON_RECORD(Chat, pane)
}  // namespace presence_target

/// What a present actor is on.
struct PresenceTarget : std::variant<presence_target::File, presence_target::Browser, presence_target::Chat> {
  using variant::variant;
};
OLVA_JSON_UNION(PresenceTarget, json::internally_tagged("kind").with_indexes())

/// What a present actor is doing.
enum class PresenceActivity { viewing, reading, editing, searching, using_ };
OLVA_JSON_ENUM(PresenceActivity, "viewing", "reading", "editing", "searching", "using")

/// Where an actor is and what it does there.
struct PresenceFocus {
  PresenceTarget target;
  PresenceActivity activity = PresenceActivity::viewing;
};
OLVA_JSON_RECORD(PresenceFocus, target, activity)

namespace presence_actor {
/// A person, as one of their clients published them.
struct Person {
  PresenceIdentity identity;
};
OLVA_JSON_RECORD(Person, identity)
/// An agent at work.
struct Agent {
  std::string session;
  std::string name;
  std::string title;
};
OLVA_JSON_RECORD(Agent, session, name, title)
}  // namespace presence_actor

/// Who is present.
struct PresenceActor : std::variant<presence_actor::Person, presence_actor::Agent> {
  using variant::variant;
};
OLVA_JSON_UNION(PresenceActor, json::internally_tagged("kind"))

/// One participant of a presence snapshot.
struct PresenceEntry {
  std::string id;
  PresenceActor actor;
  PresenceFocus focus;
  std::string label;
  std::optional<std::string> path;
  std::string initials;
};
OLVA_JSON_RECORD(PresenceEntry, id, actor, focus, label, path, (initials, json::defaulted))

/// The participants of one path under a files pane's root.
struct PresenceFile {
  std::string path;
  std::vector<PresenceEntry> participants;
};
OLVA_JSON_RECORD(PresenceFile, path, participants)

/// Who is present in a pane.
struct PresenceSnapshot {
  std::vector<PresenceEntry> entries;
  std::vector<std::string> warnings;
  std::vector<PresenceFile> files;
};
OLVA_JSON_RECORD(PresenceSnapshot, entries, warnings, (files, json::defaulted))

/// A co-editor's selection in a live-edited file.
struct Cursor {
  std::string id;
  std::string name;
  std::optional<std::string> person_id;
  Bytes anchor;
  Bytes head;
};
OLVA_JSON_RECORD(Cursor, id, name, person_id, anchor, head)

/// The revision of a live-edited file.
struct SyncRevision {
  std::string generation;
  Bytes update;
};
OLVA_JSON_RECORD(SyncRevision, generation, update)

/// What a share's reader may do.
enum class ShareAccess { read_only, write };
OLVA_JSON_ENUM(ShareAccess, "read_only", "write")

/// Everything the serving side needs to publish one share.
struct Publisher {
  std::string server;
  std::string org;
  std::string id;
  ShareAccess access = ShareAccess::read_only;
  std::string reader;
  std::optional<std::string> reader_account_id;
  std::optional<std::string> reader_name;
  std::optional<std::string> reader_picture;
  Bytes secret;
  Bytes key;
};
OLVA_JSON_RECORD(Publisher, server, org, id, access, reader, reader_account_id, reader_name, reader_picture, secret,
                 key)

/// To whom a files pane encrypts a file.
struct Sealing {
  std::string recipient;
  std::string org;
  std::string keyring;
  std::string who;
};
OLVA_JSON_RECORD(Sealing, recipient, org, keyring, who)

/// A file the client decrypted, for the server to write back.
struct Restored {
  std::string name;
  std::string contents;
  std::optional<std::uint64_t> modified;
  std::uint32_t mode = 0;
};
OLVA_JSON_RECORD(Restored, name, contents, modified, mode)

/// A name and value pair of a connection offer's key form.
struct OfferField {
  std::string name;
  std::string value;
};
OLVA_JSON_RECORD(OfferField, name, value)

/// One event an app panel raised.
struct AppPanelEvent {
  std::uint64_t sequence = 0;
  std::string id;
  std::string action;
  std::string values;
};
OLVA_JSON_RECORD(AppPanelEvent, sequence, id, action, values)

/// A small page a browser pane shows for a conversation.
struct AppPanel {
  std::string id;
  std::string title;
  std::string html;
  std::optional<std::string> fields;
  std::string values;
  std::vector<AppPanelEvent> events;
};
OLVA_JSON_RECORD(AppPanel, id, title, html, fields, values, events)

/// Which pane shows a panel and which conversation it belongs to.
struct Origin {
  std::string pane;
  std::string conversation;
};
OLVA_JSON_RECORD(Origin, pane, conversation)

/// A client view that shows a pane and carries out view actions.
struct Renderer {
  std::string id;
  std::string name;
  std::optional<PresenceIdentity> identity;
};
OLVA_JSON_RECORD(Renderer, id, name, identity)

/// How a run or a background job's terminal is stopped.
enum class Signal { term, kill };
OLVA_JSON_ENUM(Signal, "term", "kill")

}  // namespace olva::core::pane::protocol
