/*
 * Serves the agent's reads and writes of text files on this computer. Both handlers first refuse
 * when the agent runs elsewhere, then insist on an absolute path, and turn each failure into an
 * error answer that names the path and the cause. A read loads the whole file, checks its size and
 * encoding, and then cuts out the wanted lines. A write makes the parent folders and replaces the
 * file in one step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "base/fs.h"
#include "base/json/record.h"
#include "base/text.h"
#include "core/acp/client_handlers.h"

namespace olva::core::acp {

namespace fs = std::filesystem;
namespace json = base::json;
using olva::acp::Answer;

namespace {

constexpr std::string_view kRemoteFiles = "Use the remote agent's filesystem";

/// The whole file; the error carries the system's own cause, which the agent is shown.
base::Result<std::string> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error("open " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is made before the close, which could change errno.
      auto error = base::os_error("read " + path);
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each block, so memory passes the limit by one 64 KiB buffer at most, even for a
    // source that never ends.
    if (out.size() > olva::acp::kMaxMessageBytes) {
      ::close(fd);
      return base::fail(base::ErrorKind::invalid_input, "the file is larger than one agent message can carry");
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

olva::acp::RpcError handler_failure(std::string_view text) { return olva::acp::internal_error(text); }

base::Result<std::string> read_text_lines(const std::string& path, std::optional<std::uint32_t> line,
                                          std::optional<std::uint32_t> limit) {
  // A relative path would be read against whatever folder this process serves from, which the
  // agent cannot know: only absolute paths are taken.
  if (!fs::path(path).is_absolute()) return base::fail(base::ErrorKind::invalid_input, "the path is not absolute");
  auto text = read_whole(path);
  if (!text) return std::unexpected(text.error());
  if (!base::is_valid_utf8(*text)) return base::fail(base::ErrorKind::invalid_input, "stream did not contain valid UTF-8");
  // Without a window the text is returned untouched, with its "\r\n" endings and without an added
  // final newline. The path below normalizes both.
  if (!line && !limit) return std::move(*text);
  // Lines count from 1; 0 is taken like 1.
  std::size_t skip = line && *line >= 1 ? *line - 1 : 0;
  std::string out;
  std::size_t index = 0, kept = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view one = rest.substr(0, nl);
    // After a final newline the rest is empty and the loop ends, so "a\n" is one line, not two.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
    if (index++ < skip) continue;
    if (limit && kept >= *limit) break;
    if (kept++ > 0) out += '\n';
    out += one;
  }
  if (!out.empty()) out += '\n';
  return out;
}

Answer handle_read_text_file(const olva::acp::ReadTextFileRequest& request, bool local_agent) {
  if (!local_agent) return std::unexpected(handler_failure(kRemoteFiles));
  auto content = read_text_lines(request.path, request.line, request.limit);
  if (!content) return std::unexpected(handler_failure("could not read " + request.path + ": " + base::io_error_text(content.error())));
  return json::Value(json::Object{{"content", std::move(*content)}});
}

Answer handle_write_text_file(const olva::acp::WriteTextFileRequest& request, bool local_agent) {
  if (!local_agent) return std::unexpected(handler_failure(kRemoteFiles));
  auto fail = [&](std::string_view why) {
    return std::unexpected(handler_failure("could not write " + request.path + ": " + std::string(why)));
  };
  fs::path path(request.path);
  if (!path.is_absolute()) return fail("the path is not absolute");
  if (path.has_parent_path())
    if (auto made = base::create_dirs(path.parent_path()); !made) return fail(base::io_error_text(made.error()));
  // A reader sees the old file or the new one whole; an existing file keeps its mode.
  base::AtomicWriteOptions options;
  struct stat st {};
  // The mode is read first because the replacement is a new file with a mode of its own. The mask
  // also keeps the set-id and sticky bits. When there is no file yet, the option's default stands.
  if (::stat(path.c_str(), &st) == 0) options.mode = st.st_mode & 07777;
  if (auto written = base::write_file_atomic(path, request.content, options); !written)
    return fail(base::io_error_text(written.error()));
  return json::Value(json::Object{});
}

}  // namespace olva::core::acp
