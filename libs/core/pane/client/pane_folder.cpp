/*
 * Sends requests to a files pane only after the pane has reported which folder it lists. Both
 * public coroutines first wait on the client's replica for a listing or an error, compare the root
 * they got with the caller's expected one, and then put a command on the client's channel. They
 * use the client reference again after suspending, so the client must outlive the task.
 */
#include "core/pane/client/pane_folder.h"

#include <filesystem>

#include "base/text.h"
#include "core/pane/protocol/request_lines.h"

namespace olva::core::pane {

namespace proto = protocol;
using base::ErrorKind;
using base::async::Task;

namespace {

/// What the waiting step found: the listing's root, or why there is none.
using FolderSeen = base::Result<std::string>;

/// Waits until the record holds a listing or an error; the listing's root, or the failure.
Task<FolderSeen> wait_for_folder(PaneClient& client) {
  if (!client.replica) co_return base::fail(ErrorKind::closed, "The pane closed before its folder could be read");
  PaneWatcher watcher = *client.replica;  // a clone of its own: the client's receiver is not disturbed
  for (;;) {
    {
      // Read before waiting, so a listing that is already there answers at once; the inner block
      // drops the snapshot before the coroutine suspends.
      PaneSnapshot snapshot = *watcher.borrow_and_update();
      // Checked before the problem, so a record that holds both still gives its root.
      if (snapshot && snapshot->files) co_return snapshot->files->root;
      if (snapshot && snapshot->problem)
        co_return base::fail(ErrorKind::io, "The folder could not be read: " + *snapshot->problem);
    }
    if (!co_await watcher.changed())
      co_return base::fail(ErrorKind::closed, "The pane closed before its folder could be read");
  }
}

// Success means the command was handed to the channel, not that the pane has answered it.
base::Result<void> post(PaneClient& client, std::optional<PreviewReply> reply, proto::Request request) {
  if (!client.commands) return base::fail(ErrorKind::closed, "The file preview connection closed");
  LinkCommand command{LinkCommand::Send{std::move(reply), std::move(request)}};
  if (!client.commands->try_send(std::move(command)))
    return base::fail(ErrorKind::closed, "The file preview connection closed");
  return {};
}

}  // namespace

proto::Request clone_request(const proto::Request& request) {
  // Every request this build writes reads back as itself.
  auto copy = proto::read_pane_request(proto::request_to_value(request));
  return copy ? std::move(*copy) : proto::Request{proto::request::Describe{}};
}

Task<base::Result<void>> read_pane_folder(PaneClient& client, std::optional<std::string> expected,
                                          std::optional<std::string> path, bool load) {
  std::string root = OLVA_CO_TRY(co_await wait_for_folder(client));
  if (expected && *expected != root) co_return base::Result<void>{};  // no longer wanted
  // Without a path this request goes out as it is, whatever `load` says.
  proto::Request request = proto::request::PreviewFile{};
  if (path) {
    // Root "/home/a" and path "b/c.txt" give "/home/a/b/c.txt"; an absolute path would replace the
    // root, as operator/ does.
    std::string full = base::valid_utf8((std::filesystem::path(root) / *path).string());
    if (load) {
      request = proto::request::LoadFilePreview{std::move(full)};
    } else {
      proto::request::PreviewFile p;
      p.path = std::move(full);
      request = std::move(p);
    }
  }
  co_return post(client, std::nullopt, std::move(request));
}

// `request` is copied only after the wait, so it too must stay alive until the task ends.
Task<base::Result<void>> forward_in_pane_folder(PaneClient& client, std::optional<std::string> expected,
                                                const proto::Request& request, std::optional<PreviewReply> reply) {
  std::string root = OLVA_CO_TRY(co_await wait_for_folder(client));
  if (expected && *expected != root) {
    if (reply) (void)reply->send(PreviewAnswer{std::nullopt});
    co_return base::Result<void>{};
  }
  co_return post(client, std::move(reply), clone_request(request));
}

}  // namespace olva::core::pane
