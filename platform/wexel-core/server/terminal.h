#pragma once
// One terminal: a program on a pseudo-terminal, its screen, and the record clients read.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.h"
#include "server/screen.h"

namespace olva::wexel_core {

struct AttachChannel;

/// What `terminal.run` asks for, once its params are read.
struct RunRequest {
  std::vector<std::string> argv;
  std::optional<std::string> line;
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> labels;
  std::optional<std::string> parent;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  boost::json::value display;
  bool no_notify = false;
  bool outlive_parent = false;
  bool rm = false;
  bool keep = false;
};

/// The process in a terminal's foreground.
struct ForegroundProcess {
  int pid = 0;
  std::string name;
  std::vector<std::string> argv;
  std::string cwd;
  bool operator==(const ForegroundProcess&) const = default;
};

/// A terminal and everything the server knows of it.
struct Terminal {
  std::string address;
  std::optional<std::string> name;
  std::map<std::string, std::string> labels;
  std::vector<std::string> argv;
  std::string cwd;
  bool keep = false;
  bool live = true;
  pid_t pid = -1;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::optional<std::string> reason;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> finished_ms;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  boost::json::value status;  // null, or the Status record
  std::optional<std::uint64_t> status_ms;
  std::string title;
  std::optional<std::string> parent;
  bool notify = true;
  bool die_with_parent = false;
  bool rm = false;
  std::optional<ForegroundProcess> foreground;
  boost::json::value display;

  int master = -1;
  std::unique_ptr<Screen> screen;
  OscScanner osc;
  std::string input;           // bytes waiting for the program to read
  bool killing = false;        // terminal.kill sent its signals
  bool master_hup = false;     // every slave end is closed: nothing more will arrive
  std::optional<int> wait_status;  // the program has exited; its output is being drained
  std::uint64_t kill_timer = 0;
  std::set<AttachChannel*> attached;
};

/// Milliseconds since the Unix epoch.
std::uint64_t now_ms();

/// Starts the program of `req` on a new pseudo-terminal with the given extra environment.
/// On success fills pid, master and the record fields that come from the request.
base::Result<void> spawn_terminal(Terminal& t, const RunRequest& req,
                                  const std::map<std::string, std::string>& wx_env);

/// The `Terminal` record as clients read it (33 members, in order).
boost::json::value terminal_record(const Terminal& t);
/// The `Ended` record of a finished terminal.
boost::json::value ended_record(const Terminal& t);
boost::json::value foreground_record(const std::optional<ForegroundProcess>& f);

/// The foreground process group's leader of a live terminal, read from /proc.
std::optional<ForegroundProcess> read_foreground(const Terminal& t);

/// Parses a 7501 status body ("7501;state=...[:app=...][:msg=<base64>]"): the Status record, null
/// for "clear", or nullopt when the body is no status report.
std::optional<boost::json::value> parse_status_report(std::string_view osc_body);

}  // namespace olva::wexel_core
