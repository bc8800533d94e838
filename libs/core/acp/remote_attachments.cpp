/*
 * Walks a prompt's attachments in order and sends the file ones through a child `ssh`, whose
 * remote shell script writes its standard input to a new file and prints where it lies. Stat, open
 * and read calls go through async::blocking, while one coroutine feeds the child's input and
 * another collects its output. The size taken when the file is opened goes into the script, which
 * compares it with the bytes that arrived. The first failure ends the whole call, and nothing here
 * removes the copies already finished for earlier attachments.
 */
#include "base/fs.h"
#include "core/acp/remote_attachments.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <memory>

#include "base/async/child.h"
#include "base/text.h"
#include "core/acp/agent_command.h"
#include "core/acp/forward.h"

namespace olva::core::acp {

namespace async = base::async;
namespace proto = pane::protocol;
using async::Task;
using base::ErrorKind;

namespace {

base::Error message(std::string text) { return base::Error(ErrorKind::other, std::move(text)); }

// A single quote cannot stand inside single quotes in a POSIX shell, so each one closes the
// quoting, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string single_quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

using OpenFile = base::Fd;

struct Checked {
  int error = 0;
  bool regular = false;
};

Checked check_path(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, false};
  return {0, !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)};
}

struct Opened {
  std::shared_ptr<OpenFile> file;
  int error = 0;
  std::optional<std::uint64_t> size;  // none: a folder or a link
};

// A failed open leaves fd below 0, while a failed fstat sets error with fd still valid; copy_one
// words its message by that difference. The size comes from the open descriptor, so it belongs to
// the file that is then read, even if the path is replaced meanwhile.
Opened open_file(std::string path) {
  Opened out{std::make_shared<OpenFile>()};
  out.file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (out.file->fd < 0) {
    out.error = errno;
    return out;
  }
  struct stat st {};
  if (::fstat(out.file->fd, &st) != 0) {
    out.error = errno;
    return out;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// Returns up to 64 KiB; an empty string means the end of the file and is what stops the feeding
// loop.
base::Result<std::string> read_piece(std::shared_ptr<OpenFile> file) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(file->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::os_error("Could not read the attachment"));
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
}

base::Result<std::string> copy_id() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    return base::fail(base::os_error("Could not draw a copy id"));
  return base::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

/// Copies the file into the pipe, then closes both.
Task<base::Result<void>> feed_attachment_to_ssh(std::shared_ptr<OpenFile> file, async::Child::Pipe input) {
  for (;;) {
    auto piece = co_await async::blocking(&read_piece, file);
    if (!piece) {
      input.close();
      co_return base::fail(std::move(piece.error()));
    }
    if (piece->empty()) break;
    boost::system::error_code ec;
    co_await boost::asio::async_write(input, boost::asio::buffer(*piece),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Cancellation goes on as an exception; returned as a value it would be reported as a failed
    // upload.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      input.close();
      co_return base::fail(message(ec.message()));
    }
  }
  input.close();  // the end of the file is the end of the remote side's input
  co_return base::Result<void>{};
}

// The reference parameters must outlive every suspension here; copy_attachments_to_remote keeps
// them in its own frame while it awaits.
Task<base::Result<std::string>> copy_one(const proto::Attachment& attachment, const proto::attachment::File& file,
                                         const std::string& destination, const std::optional<std::string>& folder) {
  const std::string& name = attachment.name;
  auto checked = co_await async::blocking(&check_path, file.path);
  if (checked.error != 0) co_return base::fail(message(base::os_error_message(checked.error)));
  if (!checked.regular) co_return base::fail(message(name + " is not a regular file"));
  auto opened = co_await async::blocking(&open_file, file.path);
  if (opened.error != 0 && opened.file->fd < 0)
    co_return base::fail(message("Could not open " + name + ": " + base::os_error_message(opened.error)));
  if (opened.error != 0) co_return base::fail(message(base::os_error_message(opened.error)));
  if (!opened.size) co_return base::fail(message(name + " is not a regular file"));

  const std::string id = OLVA_CO_TRY(copy_id());
  async::Command command("ssh");
  command.args(box_ssh_options(destination));
  command.args({"--", destination, remote_shell_command(remote_upload_script(folder, id, name, *opened.size))});
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
  auto child = command.spawn(co_await boost::asio::this_coro::executor);
  if (!child) co_return base::fail(message(lookup_program_with_hint("ssh", child.error())));
  if (!child->stdin_pipe()) co_return base::fail(message("SSH did not open an input pipe"));
  // The feeder takes over the write end, so that its close reaches ssh as the end of input.
  // Without that close the remote `cat` would go on waiting.
  async::Child::Pipe input = std::move(*child->stdin_pipe());
  child->stdin_pipe().reset();

  using namespace boost::asio::experimental::awaitable_operators;
  // Both halves run at once, since a child blocked on a full output pipe would stop reading its
  // input. A failure returned as a value does not cancel the other half, so ssh's own message is
  // still collected.
  auto [fed, output] = co_await (feed_attachment_to_ssh(opened.file, std::move(input)) && child->wait_with_output(1 << 20));
  const std::string failed = "Could not upload " + name + " to " + destination + ": ";
  if (!output) co_return base::fail(message(failed + output.error().message));
  // The exit status is judged before the feeder's result: when the remote script refuses early,
  // the feeder may see just a broken pipe, while stderr tells the reason.
  if (!output->status.success())
    co_return base::fail(message(failed + std::string(base::trim_unicode_space(base::valid_utf8(output->stderr_text)))));
  if (!fed) co_return base::fail(message(failed + fed.error().message));
  if (!base::is_valid_utf8(output->stdout_text)) co_return base::fail(message("invalid utf-8 sequence"));
  // The script prints $PWD first and no newline, so good output starts with "/" and needs no
  // trimming.
  if (output->stdout_text.empty() || output->stdout_text.front() != '/')
    co_return base::fail(message(destination + " did not return the uploaded file's path"));
  co_return std::move(output->stdout_text);
}

}  // namespace

std::string remote_attachment_name(std::string_view name) {
  std::string_view rest = name;
  if (rest.starts_with("[attached #") && rest.ends_with("]")) {
    // The prefix is 11 bytes and the closing bracket 1, so the inner part is size - 12 long; the
    // two cannot overlap, so that never goes below 0. "[attached #12, notes.txt]" gives "12,
    // notes.txt", and without digits or ", " the name stays whole.
    std::string_view inner = rest.substr(11, rest.size() - 12);
    std::size_t digits = 0;
    while (digits < inner.size() && inner[digits] >= '0' && inner[digits] <= '9') ++digits;
    if (digits > 0 && inner.substr(digits).starts_with(", ")) rest = inner.substr(digits + 2);
  }
  if (auto cut = rest.find_last_of("/\\"); cut != std::string_view::npos) rest = rest.substr(cut + 1);
  const std::string text = base::valid_utf8(rest);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::string_view ch(text.data() + i, std::min(len, text.size() - i));
    i += ch.size();
    std::uint32_t cp = lead;
    // Of the longer characters just the two-byte ones can be control codes: C2 85 decodes to (2 <<
    // 6) | 5 = 0x85 and is dropped. For three and four bytes cp stays the lead byte, 0xE0 or
    // above, which passes the test below.
    if (len == 2 && ch.size() == 2) cp = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) continue;
    // The cut falls between characters: after 179 bytes a two-byte character would make 181, so
    // the name ends at 179.
    if (out.size() + ch.size() > 180) break;
    out += ch;
  }
  if (out.empty() || out == "." || out == "..") return "attachment";
  return out;
}

std::string remote_upload_script(const std::optional<std::string>& folder, std::string_view copy_id,
                                 std::string_view name, std::uint64_t size) {
  std::string s;
  s += "set -eu\n";
  s += "umask 077\n";
  s += "cd " + (folder ? single_quoted(*folder) : std::string("\"$HOME\"")) + "\n";
  // Under `set -e` a false test ends the script, so nothing is written through a linked folder.
  s += "[ ! -L .olva-attachments ]\n";
  s += "mkdir -p .olva-attachments\n";
  s += "folder=" + single_quoted(".olva-attachments/" + std::string(copy_id)) + "\n";
  s += "name=" + single_quoted(remote_attachment_name(name)) + "\n";
  // Without -p this fails when the folder exists, so a repeated id cannot write into an earlier
  // copy. The traps are set after it, or that failure would delete the earlier copy's file.
  s += "mkdir \"$folder\"\n";
  s += "trap 'rm -f \"$folder/$name\"; rmdir \"$folder\" 2>/dev/null || :' EXIT\n";
  s += "trap 'exit 1' HUP INT TERM\n";
  s += "cat > \"$folder/$name\"\n";
  // A connection lost midway can look like a normal end of input to `cat`; the count catches it. A
  // local file that grows after it was opened fails here too.
  s += "[ \"$(wc -c < \"$folder/$name\")\" -eq " + std::to_string(size) +
       " ] || { echo 'The attachment transfer was incomplete' >&2; exit 1; }\n";
  // The cleanup must be disarmed before the script ends, or the EXIT trap would delete the
  // finished copy.
  s += "trap - EXIT HUP INT TERM\n";
  s += "printf '%s' \"$PWD/$folder/$name\"";
  return s;
}

// ssh hands the remote login shell one string, so the script is quoted a second time here, on top
// of the quoting of the values inside it.
std::string remote_shell_command(std::string_view script) { return "exec /bin/sh -c " + single_quoted(script); }

Task<base::Result<std::vector<proto::Attachment>>> copy_attachments_to_remote(std::vector<proto::Attachment> attachments,
                                                                             std::string destination,
                                                                             std::optional<std::string> folder) {
  std::vector<proto::Attachment> out;
  out.reserve(attachments.size());
  for (auto& attachment : attachments) {
    if (auto* file = std::get_if<proto::attachment::File>(&attachment.content)) {
      file->path = OLVA_CO_TRY(co_await copy_one(attachment, *file, destination, folder));
    }
    out.push_back(std::move(attachment));
  }
  co_return out;
}

}  // namespace olva::core::acp
