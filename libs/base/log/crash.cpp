#include "base/log/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/fs.h"
#include "base/json/record.h"
#include "base/paths.h"
#include "base/text.h"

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

struct FrameWalk {
  void** frames;
  int limit;
  int count;
  bool skipped_own;
};

_Unwind_Reason_Code take_frame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<FrameWalk*>(arg);
  if (!walk->skipped_own) {  // the walker's own frame, as backtrace() leaves out its own
    walk->skipped_own = true;
    return _URC_NO_REASON;
  }
  if (walk->count >= walk->limit) return _URC_END_OF_STACK;
  if (auto ip = _Unwind_GetIP(context)) walk->frames[walk->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

/// The return addresses of the calling stack, as backtrace() gives them. It walks with the unwinder
/// linked into the program: backtrace() would load libgcc_s at its first call, a cost every start
/// paid for preparing the crash handler.
[[gnu::noinline]] int stack_frames(void** frames, int limit) {
  FrameWalk walk{frames, limit, 0, false};
  _Unwind_Backtrace(&take_frame, &walk);
  return walk.count;
}

std::string capture_backtrace() {
  void* frames[128];
  int n = stack_frames(frames, 128);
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
  bound_lock_waits();  // the exception may have struck while this process held the log's lock
  std::string message = panic_message(std::current_exception());
  report_panic(message, std::nullopt);
  write_stderr("olva: internal failure: " + message + "\n");
  std::_Exit(101);
}

// ---- the fatal-signal path -----------------------------------------------------------------
// A signal may arrive inside malloc or while this process holds the log's lock, so the handler
// allocates nothing and never waits for long: it formats into buffers made at start-up and uses only
// async-signal-safe calls (open, pread, write, fsync, rename, flock with LOCK_NB, nanosleep).

/// A fixed buffer that formats without allocating; past its end it only marks itself full.
class FixedText {
 public:
  FixedText(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  void put(std::string_view s) {
    if (s.empty()) return;
    if (full_ || s.size() > capacity_ - size_) {
      full_ = true;
      return;
    }
    std::memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  void put_u64(std::uint64_t v) {
    char digits[24];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while (v /= 10);
    while (n) put(std::string_view(&digits[--n], 1));
  }
  void put_hex(std::uintptr_t v) {
    static constexpr char hex[] = "0123456789abcdef";
    char digits[2 + 2 * sizeof v];
    int n = 0;
    do digits[n++] = hex[v & 15];
    while (v >>= 4);
    put("0x");
    while (n) put(std::string_view(&digits[--n], 1));
  }
  /// A JSON string: quotes, standard escapes, and U+FFFD for bytes that are not UTF-8.
  void put_json(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    put("\"");
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp = 0;
      std::size_t n = utf8_char_at(s, i, cp);
      if (n == 0) {
        put("\\ufffd");
        ++i;
        continue;
      }
      switch (cp) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:
          if (cp < 0x20) {
            char esc[] = {'\\', 'u', '0', '0', hex[cp >> 4], hex[cp & 15]};
            put(std::string_view(esc, sizeof esc));
          } else {
            put(s.substr(i, n));
          }
      }
      i += n;
    }
    put("\"");
  }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] bool full() const { return full_; }
  void clear() {
    size_ = 0;
    full_ = false;
  }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool full_ = false;
};

constexpr std::size_t kTail = 65536;
constexpr std::size_t kPathMax = 4096;

/// What the handler needs, copied in before any signal can arrive.
struct SignalPlan {
  bool has_crash = false, has_log = false;
  char crash_path[kPathMax] = {}, log_path[kPathMax] = {}, older_log[kPathMax] = {}, lock_path[kPathMax] = {};
  char version[128] = {};
  char surface[32] = {};
};

SignalPlan g_plan;
char g_older[kTail], g_newer[kTail], g_joined[2 * kTail];
char g_record[8 * kTail + 65536];  // every byte of the log part escaped six-fold still fits
char g_line[4096];
char g_temp_path[kPathMax + 64];

bool copy_into(char* to, std::size_t room, const std::string& from) {
  if (from.size() >= room) return false;
  std::memcpy(to, from.c_str(), from.size() + 1);
  return true;
}

void prepare_signal_plan(const HookState& st) {
  g_plan.has_crash = st.crash_path && copy_into(g_plan.crash_path, kPathMax, st.crash_path->string());
  g_plan.has_log = st.log_path && copy_into(g_plan.log_path, kPathMax, st.log_path->string()) &&
                   copy_into(g_plan.older_log, kPathMax, with_extension(*st.log_path, "jsonl.1").string()) &&
                   copy_into(g_plan.lock_path, kPathMax, with_extension(*st.log_path, "lock").string());
  copy_into(g_plan.version, sizeof g_plan.version, st.version);
  copy_into(g_plan.surface, sizeof g_plan.surface, std::string(surface_word(st.surface)));
  // The unwinder's first walk sets up what it keeps (it may allocate): done here, not in a handler.
  void* frame[2];
  (void)stack_frames(frame, 2);
}

std::uint64_t signal_safe_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

/// The log's lock, tried for at most about 200 ms; -1 when another holder (this process included)
/// keeps it.
int try_log_lock() {
  int fd = ::open(g_plan.lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  for (int tries = 0; tries < 40; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::close(fd);
  return -1;
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_panic_line(std::string_view message, std::uint64_t at) {
  FixedText line(g_line, sizeof g_line);
  line.put("{\"t\":");
  line.put_u64(at);
  line.put(",\"level\":\"ERROR\",\"surface\":");
  line.put_json(g_plan.surface);
  line.put(",\"version\":");
  line.put_json(g_plan.version);
  line.put(",\"pid\":");
  line.put_u64(static_cast<std::uint64_t>(::getpid()));
  line.put(",\"target\":\"olva_core::log\",\"msg\":\"the process panicked\",\"panic\":");
  line.put_json(message);
  line.put(",\"at\":\"unknown\"}\n");
  if (line.full()) return;
  int fd = ::open(g_plan.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  write_fd(fd, line.view());
  ::close(fd);
}

/// The log's last whole lines, older generation first, as crash records keep them.
std::string_view signal_log_tail() {
  std::string_view older = read_file_tail_into(g_plan.older_log, g_older, kTail);
  std::string_view newer = read_file_tail_into(g_plan.log_path, g_newer, kTail);
  // An empty view may hold no pointer at all: only real bytes are moved.
  if (!older.empty()) std::memmove(g_joined, older.data(), older.size());
  if (!newer.empty()) std::memmove(g_joined + older.size(), newer.data(), newer.size());
  return tail_view(std::string_view(g_joined, older.size() + newer.size()), kTail);
}

/// Writes crash.json whole (temporary sibling, fsync, rename), as the ordinary writer would.
bool write_signal_record(std::string_view message, std::uint64_t at, std::string_view logs) {
  struct stat st{};
  mode_t mode = 0600;
  if (::lstat(g_plan.crash_path, &st) == 0 && S_ISREG(st.st_mode)) {
    if ((st.st_mode & S_IWUSR) == 0) return false;  // read-only: left as it is
    mode = st.st_mode & 0777;
  }
  FixedText rec(g_record, sizeof g_record);
  for (int pass = 0; pass < 2; ++pass) {
    rec.clear();
    rec.put("{\n  \"at\": ");
    rec.put_u64(at);
    rec.put(",\n  \"surface\": ");
    rec.put_json(g_plan.surface);
    rec.put(",\n  \"version\": ");
    rec.put_json(g_plan.version);
    rec.put(",\n  \"message\": ");
    rec.put_json(message);
    rec.put(",\n  \"location\": null,\n  \"backtrace\": ");
    void* frames[64];
    int n = stack_frames(frames, 64);
    rec.put("\"");
    for (int i = 0; i < n; ++i) {
      rec.put_u64(static_cast<std::uint64_t>(i));
      rec.put(": ");
      rec.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
      rec.put("\\n");
    }
    rec.put("\",\n  \"platform\": ");
    rec.put_json(kPlatform);
    rec.put(",\n  \"pid\": ");
    rec.put_u64(static_cast<std::uint64_t>(::getpid()));
    rec.put(",\n  \"logs\": ");
    if (logs.empty() || pass == 1) rec.put("null");
    else rec.put_json(logs);
    rec.put("\n}");
    if (!rec.full()) break;  // a record too big with its logs is written without them
  }
  if (rec.full()) return false;
  FixedText temp(g_temp_path, sizeof g_temp_path - 1);
  temp.put(g_plan.crash_path);
  temp.put(".signal-");
  temp.put_u64(static_cast<std::uint64_t>(::getpid()));
  temp.put(std::string_view("\0", 1));
  if (temp.full()) return false;
  int fd = ::open(g_temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  write_fd(fd, rec.view());
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (ok && ::rename(g_temp_path, g_plan.crash_path) == 0) return true;
  ::unlink(g_temp_path);
  return false;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (Segmentation fault)";
    case SIGBUS: return "SIGBUS (Bus error)";
    case SIGFPE: return "SIGFPE (Floating point exception)";
    case SIGILL: return "SIGILL (Illegal instruction)";
    case SIGABRT: return "SIGABRT (Aborted)";
    default: return "signal (Unknown signal)";
  }
}

void on_fatal_signal(int sig) {
  char text[96];
  FixedText message(text, sizeof text);
  message.put("fatal signal ");
  message.put(signal_name(sig));
  std::uint64_t at = signal_safe_millis();
  int lock = g_plan.has_log ? try_log_lock() : -1;
  if (lock >= 0 && enabled(Level::error, "olva_core::log")) append_panic_line(message.view(), at);
  if (g_plan.has_crash && !g_recorded.exchange(true, std::memory_order_acq_rel)) {
    std::string_view logs = lock >= 0 ? signal_log_tail() : std::string_view{};
    if (!write_signal_record(message.view(), at, logs)) g_recorded.store(false, std::memory_order_release);
  }
  if (lock >= 0) ::close(lock);
  write_fd(STDERR_FILENO, "olva: internal failure: ");
  write_fd(STDERR_FILENO, message.view());
  write_fd(STDERR_FILENO, "\n");
  ::_exit(101);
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
  bound_lock_waits();  // the caller may hold the log's lock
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
  prepare_signal_plan(*st);
  if (old) return;  // already installed (the first installation's handlers stay)
  std::set_terminate(on_terminate);
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // a fault inside the handler ends the process the default way
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace olva::base::log
