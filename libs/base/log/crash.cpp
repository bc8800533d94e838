#include "base/log/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/fs.h"
#include "base/json/record.h"
#include "base/paths.h"

namespace olva::base::log {
namespace fs = std::filesystem;

namespace {

struct HookState {
  std::optional<fs::path> crash_path;
  std::optional<fs::path> log_path;
  std::string version;
  Surface surface = Surface::cli;
};

std::atomic<const HookState*> g_hook{nullptr};
std::atomic<bool> g_recorded{false};

std::string capture_backtrace() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::to_string(i);
    out += ": ";
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

constexpr const char* kPlatform = "linux x86_64";

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void on_terminate() {
  std::string message = panic_message(std::current_exception());
  report_panic(message, std::nullopt);
  write_stderr("olva: internal failure: " + message + "\n");
  std::_Exit(101);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void on_fatal_signal(int sig) {
  // Not async-signal-safe, but the process is going down anyway; the record is worth the risk.
  std::string message = std::string("fatal signal ") + signal_name(sig) + " (" + ::strsignal(sig) + ")";
  report_panic(message, std::nullopt);
  write_stderr("olva: internal failure: " + message + "\n");
  std::_Exit(101);
}

}  // namespace

std::string crash_report_text(const CrashReport& r) { return json::write_pretty(r); }

Result<CrashReport> read_crash_report_json(std::string_view text) { return json::read<CrashReport>(text); }

std::optional<fs::path> crash_record_path() {
  fs::path home = olva_home();
  if (home.empty()) return std::nullopt;
  return home / "crash.json";
}

std::optional<CrashReport> read_crash_record() {
  auto path = crash_record_path();
  if (!path) return std::nullopt;
  auto text = read_file(*path);
  if (!text) return std::nullopt;
  auto record = read_crash_report_json(*text);
  if (record) return std::move(*record);
  OLVA_WARN("olva_core::crash", "dropping a crash record that does not parse", {"path", *path},
            {"error", record.error().to_string()});
  std::error_code ignored;
  fs::remove(*path, ignored);
  return std::nullopt;
}

Result<void> remove_crash_record() {
  auto path = crash_record_path();
  if (!path) return {};
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(Error(ErrorKind::io, "could not remove " + path->string() + ": " + ec.message(), ec.value()));
  return {};
}

Result<void> write_crash_record(const fs::path& path, const CrashReport& report) {
  // The file keeps its mode; one its owner marked read-only is left as it is (as root, the bits are
  // the only thing that says so).
  unsigned mode = 0600;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_mode & S_IWUSR) == 0)
      return fail(ErrorKind::permission_denied, path.string() + " is read-only; the crash record is not written over it");
    mode = st.st_mode & 0777;
  }
  return write_file_atomic(path, crash_report_text(report), {.mode = mode});
}

std::string panic_message(std::exception_ptr error) {
  if (!error) return "a panic with no message";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "a panic with no message";
  } catch (...) {
    return "a panic with no message";
  }
}

void report_panic(std::string_view message, std::optional<std::string> location) {
  const HookState* st = g_hook.load(std::memory_order_acquire);
  Surface surface = st ? st->surface : Surface::cli;
  OLVA_ERROR("olva_core::log", "the process panicked", {"surface", surface_word(surface)}, {"panic", message},
             {"at", location ? *location : std::string("unknown")});
  if (!st || !st->crash_path) return;
  if (g_recorded.exchange(true, std::memory_order_acq_rel)) return;
  CrashReport r;
  r.at = unix_millis();
  r.surface = std::string(surface_word(st->surface));
  r.version = st->version;
  r.message = std::string(message);
  r.location = std::move(location);
  r.backtrace = capture_backtrace();
  r.platform = kPlatform;
  r.pid = static_cast<std::uint32_t>(::getpid());
  if (st->log_path) r.logs = log_tail(*st->log_path, 65536);
  if (auto w = write_crash_record(*st->crash_path, r); !w) {
    g_recorded.store(false, std::memory_order_release);
    OLVA_ERROR("olva_core::log", "the crash record could not be written", {"error", w.error().to_string()});
  }
}

void panic(std::string_view message, std::source_location where) {
  std::string location = std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column());
  report_panic(message, location);
  write_stderr("olva: internal failure at " + location + ": " + std::string(message) + "\n");
  std::_Exit(101);
}

void install_crash_hook(std::optional<fs::path> crash_path, std::optional<fs::path> log_path, std::string version,
                        Surface surface) {
  auto* st = new HookState{std::move(crash_path), std::move(log_path), std::move(version), surface};
  const HookState* old = g_hook.exchange(st, std::memory_order_acq_rel);
  if (old) return;  // already installed (the first installation's handlers stay)
  std::set_terminate(on_terminate);
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a fault inside the handler ends the process the default way
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace olva::base::log
