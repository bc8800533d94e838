/*
 * Expands a leading "~", makes the path absolute, then finds out by trying whether the folder can
 * be listed and entered. The checks run in order and the first failure ends them with its own
 * sentence; nothing on disk is changed.
 */
#include "core/conversation/chosen_folder.h"

#include <dirent.h>

#include "base/paths.h"
#include "base/text.h"

namespace olva::core::conversation {

namespace fs = std::filesystem;

base::Result<fs::path> require_home_folder(std::string_view text) {
  if (text != "~" && !text.starts_with("~/") && !text.starts_with("~\\")) return fs::path(std::string(text));
  auto home = base::user_home();
  if (home.empty()) return base::fail(base::ErrorKind::not_found, "This machine has no home folder");
  // "~//etc" has to lose both slashes, since joining an absolute path to home would discard home.
  auto rest = text.substr(1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return rest.empty() ? home : home / std::string(rest);
}

namespace {

std::string open_failure(const std::string& shown, int error) {
  if (error == ENOENT) return "There is no folder at " + shown;
  if (error == EACCES || error == EPERM) return "This account cannot open " + shown;
  return "Could not open " + shown + ": " + base::os_error_message(error);
}

}  // namespace

base::Result<fs::path> check_chosen_folder(std::string_view text) {
  // The repaired copy is for messages only; the checks work on the text as given.
  const std::string shown = base::valid_utf8(text);
  auto refuse = [](std::string message) { return base::fail(base::ErrorKind::invalid_input, std::move(message)); };
  if (!base::is_valid_utf8(text)) return refuse(shown + " is not a usable path");
  auto expanded = require_home_folder(text);
  if (!expanded) return std::unexpected(expanded.error());
  std::error_code ec;
  fs::path absolute = fs::absolute(*expanded, ec);
  if (ec) return refuse(open_failure(shown, ec.value()));
  auto status = fs::status(absolute, ec);
  if (ec || !fs::is_directory(status)) return refuse(shown + " is not a folder");
  if (DIR* listing = ::opendir(absolute.c_str())) {
    ::closedir(listing);
  } else {
    return refuse(open_failure(shown, errno));
  }
  (void)fs::status(absolute / ".", ec);
  // Looking up "." needs search permission on the folder, which opendir, needing only read
  // permission, does not prove.
  if (ec) return refuse(open_failure(shown, ec.value()));
  // The home or current folder joined in above may bring bytes that the given text did not have.
  if (!base::is_valid_utf8(absolute.string())) return refuse(shown + " is not a usable path");
  return absolute;
}

}  // namespace olva::core::conversation
