#pragma once
// The pane side of sharing: what a pane offers to share (its subject, keyed by this computer's
// machine id), the list of hosted shares in `<home>/shares.json`, and keeping the share host
// (`olva share host`) running as a user service once something is served.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/tasks/user_service.h"
#include "core/pane/channel/terminal_pane.h"

namespace olva::core::pane {

namespace target {
/// A shared file.
struct File {
  std::string path;
};
OLVA_JSON_RECORD(File, path)
/// A shared conversation and its history file.
struct Chat {
  std::string conversation;
  std::string history;
};
OLVA_JSON_RECORD(Chat, conversation, history)
/// A shared browser pane of a terminal session.
struct Browser {
  std::string pane;
  std::string session;
};
OLVA_JSON_RECORD(Browser, pane, session)
}  // namespace target

/// What a hosted share serves.
struct Target : std::variant<target::File, target::Chat, target::Browser> {
  using variant::variant;
};
OLVA_JSON_UNION(Target, base::json::internally_tagged("kind"))

/// One share this computer serves: who publishes it to whom, and what.
struct Hosted {
  protocol::Publisher publisher;
  Target target;
};
OLVA_JSON_RECORD(Hosted, publisher, target)

/// What a pane offers to share: the key that names it, the subject clients see and the target the
/// share host serves. The subject's `target` text is the key, which a `serve` sends back.
struct ShareSubject {
  std::string key;
  protocol::Subject subject;
  Target target;
};

/// `<home>/shares.json`.
std::filesystem::path hosted_shares_path();
/// `<home>/share-host.lock`, held by the running share host.
std::filesystem::path share_host_lock_path();

/// "Could not save <path>: <cause>".
std::string save_failure_message(const std::filesystem::path& path, const std::string& cause);

/// The hosted shares; a missing file is an empty list; else "Could not read <path>: <cause>" (its
/// to_string(): a file that does not read is a parse error under that context).
base::Result<std::vector<Hosted>> load_hosted_shares();
/// The list written as the file holds it; "path contains invalid UTF-8 characters" when a target's
/// path is not text.
base::Result<std::string> hosted_shares_to_json(const std::vector<Hosted>& shares);

/// The subject of a browser pane: key "browser\n<machine id>\n<session>\n<pane id>".
base::Result<ShareSubject> browser_share_subject(std::optional<std::string> machine_id_fallback, std::string title,
                                                 const std::string& pane_id);

/// The subject of a file: key "file\n<machine id>\n<path>", titled by its name. "Could not open
/// <path>: <cause>", "<path> is not a file", "Choose a file to share" (a path without a name).
base::Result<ShareSubject> file_share_subject(const std::filesystem::path& file,
                                              std::optional<std::string> machine_id_fallback = std::nullopt);

/// The answer to `sharing`: with no serve request (the `info` form) `shareable` with the subject;
/// with one, records the share in `shares.json` (replacing an earlier record of the same share) and
/// makes sure the share host runs, then `serving`. Blocking: call it on a blocking thread.
base::Result<protocol::Response> ensure_share_host(const std::optional<protocol::sharing::Serve>& serve,
                                                   base::Result<ShareSubject> subject,
                                                   UserServiceManager& services = system_user_services());

}  // namespace olva::core::pane
