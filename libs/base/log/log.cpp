/*
 * Turns log events into JSON lines and appends them to one size-limited file that several
 * processes can share. `init_logging` installs the crash hook, probes the log file, then publishes
 * an immutable `State`; until then `enabled` is false and `write_log_event` does nothing. Each
 * written event is formatted with the calling thread's current span, then appended under a lock
 * file that also covers rotation and `log_tail`. `write_log_event` does not consult the `Filter`,
 * so filtering rests on a prior call to `enabled`.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/json/write.h"
#include "base/log/crash.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "base/paths.h"

namespace olva::base::log {
namespace fs = std::filesystem;

namespace {

/// What set-up fixed; immutable once published.
struct State {
  fs::path log_path;
  std::string version;
  std::uint32_t pid;
  Surface surface;
  Filter filter;
};

// Null until set-up succeeds, and null for good if it fails. Readers load it with acquire to match
// the release store in `init_logging`, so they see a fully built State.
std::atomic<const State*> g_state{nullptr};
std::once_flag g_once;

thread_local const Span* t_current_span = nullptr;  // set only by Span::Entered
std::atomic<std::uint64_t> g_next_span_id{1};

std::atomic<bool> g_bounded_waits{false};

/// A lock file held for as long as this lives (closing the handle releases it).
class HeldLock {
 public:
  // Each call opens its own descriptor, so flock shuts out other threads of this process as well
  // as other processes. O_CLOEXEC matters because a descriptor inherited by an executed program
  // would keep the lock held.
  static Result<HeldLock> take(const fs::path& lock_path) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == ELOOP)
      return fail(ErrorKind::permission_denied, lock_path.string() + " is a symbolic link; it is not followed");
    if (fd < 0) return fail(os_error("cannot open " + lock_path.string()));
    // A panicking process may itself hold the lock (a panic in the middle of a write): it waits
    // a little, never for ever.
    bool bounded = g_bounded_waits.load(std::memory_order_acquire);
    int tries = 0;
    while (::flock(fd, bounded ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Interrupted calls are not counted. The first 39 refusals each sleep 5 ms, about 195 ms in
      // total; the 40th falls through and fails.
      if (bounded && errno == EWOULDBLOCK && ++tries < 40) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(os_error("cannot lock " + lock_path.string(), err));
    }
    return HeldLock(fd);
  }
  // The source is left at -1, so only one object closes the descriptor.
  HeldLock(HeldLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  explicit HeldLock(int fd) : fd_(fd) {}
  int fd_;
};

json::Value field_json(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Int128>) {
          // Converting to unsigned before negating keeps the most negative value in range: its
          // magnitude does not fit the signed type. For -5, the conversion wraps and the negation
          // gives 5.
          unsigned __int128 mag = x.value < 0 ? -static_cast<unsigned __int128>(x.value)
                                              : static_cast<unsigned __int128>(x.value);
          std::string digits;
          // Digits come out lowest first, hence the insertion at the front. The body runs once
          // even for zero, which gives "0" and not an empty string.
          do {
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
            mag /= 10;
          } while (mag);
          if (x.value < 0) digits.insert(digits.begin(), '-');
          return json::Value(std::move(digits));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          static constexpr char hex[] = "0123456789abcdef";
          std::string s = "[";
          for (std::size_t i = 0; i < x.data.size(); ++i) {
            if (i) s += ' ';
            // A plain char may be negative, which would make the shifted index negative too. The
            // bytes 0x0f and 0xa0 become "[0f a0]"; no bytes give "[]".
            auto c = static_cast<unsigned char>(x.data[i]);
            s += hex[c >> 4];
            s += hex[c & 15];
          }
          s += ']';
          return json::Value(std::move(s));
        } else {
          return json::Value(x);
        }
      },
      v.repr());
}

// Reads the current span from thread-local storage, so it must run on the thread that raised the
// event.
std::string format_with(const State& st, const Event& event, std::uint64_t millis) {
  json::Object line;
  line.reserve(8 + event.fields.size());
  line.push("t", millis);
  line.push("level", std::string(level_word(event.level)));
  line.push("surface", std::string(surface_word(st.surface)));
  line.push("version", st.version);
  line.push("pid", st.pid);
  line.push("target", std::string(event.target));
  if (event.file && event.line) line.push("at", std::string(event.file) + ":" + std::to_string(event.line));
  if (const Span* span = Span::current()) {
    line.push("span", span->name());
    line.push("span_id", span->id());
    if (span->parent_id() != 0) line.push("span_parent_id", span->parent_id());
  }
  // A field repeating a key takes that key's place (insert replaces in place).
  if (!event.message.empty()) line.insert("msg", std::string(event.message));
  // A field called "message" is written as "msg", so it replaces the event's own message when both
  // are present.
  for (const Field& f : event.fields) line.insert(f.name == "message" ? "msg" : f.name, field_json(f.value));
  std::string out;
  out.reserve(128);
  json::write(json::Value(std::move(line)), out);
  out += '\n';
  return out;
}

}  // namespace

std::string_view level_word(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

std::string_view surface_word(Surface surface) {
  switch (surface) {
    case Surface::cli: return "cli";
    case Surface::desktop: return "desktop";
    case Surface::native_desktop: return "native-desktop";
    case Surface::ios: return "ios";
    case Surface::android: return "android";
  }
  return "cli";
}

std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number if cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

fs::path with_extension(const fs::path& path, std::string_view extension) {
  fs::path p = path;
  p.replace_extension(std::string(extension));
  return p;
}

// The file name also fixes its siblings: swapping the extension gives olva.lock for the lock and
// olva.jsonl.1 for the rotated log.
Result<fs::path> log_file_location() {
  fs::path home = olva_home();
  if (home.empty()) return fail(ErrorKind::not_found, "no home folder is known");
  fs::path dir = home / "log";
  // We append to files in it: a folder another user owns or may write in could plant a link there.
  OLVA_TRY(ensure_private_dir(dir));
  return dir / "olva.jsonl";
}

std::optional<fs::path> log_file_path() {
  auto path = log_file_location();
  if (!path) return std::nullopt;
  return std::move(*path);
}

// The lock is held from the size check to the last write, so two writers can't both rotate or mix
// their lines. It sits on a separate file because the log itself gets renamed.
Result<void> append_log_line(const fs::path& path, std::string_view bytes, std::uint64_t limit) {
  auto lock = OLVA_TRY(HeldLock::take(with_extension(path, "lock")));
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    // With a limit of 100, a 90-byte file rotates before a 20-byte line, while an 80-byte one
    // takes it and ends at exactly 100. An empty file is not rotated, so a line longer than the
    // limit is still written. The rename replaces the previous older file, so one is kept.
    if (size != 0 && size + bytes.size() > limit) {
      fs::path older = with_extension(path, "jsonl.1");
      if (::rename(path.c_str(), older.c_str()) != 0) return fail(os_error("cannot rotate " + path.string()));
    }
  }
  // Never through a link, and only into a plain file: a log line must not land in someone else's file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // O_NONBLOCK makes opening a FIFO that has no reader fail here at once, where it would otherwise
  // hang with the lock held.
  if (fd < 0) {
    if (errno == ELOOP) return fail(ErrorKind::permission_denied, path.string() + " is a symbolic link; it is not followed");
    return fail(os_error("cannot open " + path.string()));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::permission_denied, path.string() + " is not a plain file");
  }
  Result<void> result;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts nothing ends the loop as an error, since repeating it might never
    // finish. Bytes accepted earlier stay in the file.
    if (n <= 0) {
      result = fail(n < 0 ? os_error("cannot write " + path.string())
                          : Error(ErrorKind::io, "cannot write " + path.string() + ": no bytes accepted"));
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  lock.release();
  ::close(fd);
  return result;
}

// Holding the writers' lock keeps a rotation from falling between the two reads, which could lose
// or repeat lines. The older file goes first to keep time order, and the joined text is then cut
// to `max_bytes` again.
std::optional<std::string> log_tail(const fs::path& path, std::size_t max_bytes) {
  auto lock = HeldLock::take(with_extension(path, "lock"));
  if (!lock) return std::nullopt;
  std::string joined = read_file_tail(with_extension(path, "jsonl.1"), max_bytes);
  joined += read_file_tail(path, max_bytes);
  auto out = tail_text(joined, max_bytes);
  if (out) *out = valid_utf8(*out);
  return out;
}

std::string_view tail_view(std::string_view text, std::size_t max_bytes) {
  if (max_bytes == 0) return {};
  std::string_view kept = text;
  // The window may begin inside a line, so everything up to its first line feed is dropped. For
  // "aa\nbb\ncc" and 4 bytes, the window "b\ncc" gives "cc". A window with no line feed gives
  // nothing.
  if (text.size() > max_bytes) {
    std::string_view window = text.substr(text.size() - max_bytes);
    auto nl = window.find('\n');
    if (nl == std::string_view::npos) return {};
    kept = window.substr(nl + 1);
  }
  return trim_unicode_space(kept);
}

std::optional<std::string> tail_text(std::string_view text, std::size_t max_bytes) {
  std::string_view kept = tail_view(text, max_bytes);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

// Reads a comma-separated list of `level`, `target` or `target=level`. Blank items are skipped,
// but one bad item rejects the whole list. A list with no items gives a filter that enables
// nothing.
std::optional<Filter> Filter::parse(std::string_view directives) {
  auto level_of = [](std::string_view w) -> std::optional<int> {
    std::string l;
    for (char c : w) l += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (l == "trace") return 0;
    if (l == "debug") return 1;
    if (l == "info") return 2;
    if (l == "warn") return 3;
    if (l == "error") return 4;
    if (l == "off") return 5;
    return std::nullopt;
  };
  auto valid_target = [](std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
    return true;
  };
  Filter f;
  std::size_t pos = 0;
  while (pos <= directives.size()) {
    auto comma = directives.find(',', pos);
    std::string_view d = directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // Moving past the end when no comma is left is what stops the loop, whose condition still
    // admits `pos == size`.
    pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried first, so a bare "debug" is a level for every target, not a target.
      // Its empty target is a prefix of all names and loses to any longer match.
      if (auto lv = level_of(d)) {
        f.directives_.push_back({"", *lv});
      } else if (valid_target(d)) {
        // A target with no level lets everything through, from trace up.
        f.directives_.push_back({std::string(d), 0});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = d.substr(0, eq);
    auto lv = level_of(d.substr(eq + 1));
    if (!lv || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *lv});
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific directive (longest matching target prefix) decides; later ones win ties.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  if (!best) return false;
  // `max_level` acts as the lowest level let through, and "off" (5) lies above error. With
  // "info,net=debug", a debug event for "net::http" passes (1 >= 1), while one for "db" does not
  // (1 >= 2).
  return static_cast<int>(level) >= best->max_level;
}

// Nothing here turns this off again: later lock attempts in the process stay bounded.
void bound_lock_waits() { g_bounded_waits.store(true, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  const State* st = g_state.load(std::memory_order_acquire);
  return st && st->filter.enabled(level, target);
}

std::string format_log_line(const Event& event, std::uint64_t millis) {
  const State* st = g_state.load(std::memory_order_acquire);
  // Stands in before set-up, giving an empty version, pid 0 and surface "cli".
  static const State none{{}, "", 0, Surface::cli, Filter{}};
  return format_with(st ? *st : none, event, millis);
}

// A failed append is ignored, so logging trouble does not reach the caller.
void write_log_event(const Event& event) {
  const State* st = g_state.load(std::memory_order_acquire);
  if (!st) return;
  std::string line = format_with(*st, event, unix_millis());
  (void)append_log_line(st->log_path, line, kLogLimit);
}

// Takes the creating thread's current span as parent. Ids start at 1, leaving 0 to mean no parent.
// Creating a span does not make it current; `Entered` does that.
Span::Span(std::string_view name)
    : name_(name),
      id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)),
      parent_id_(t_current_span ? t_current_span->id() : 0) {}

Span::Span(std::string_view name, const Span& parent)
    : name_(name), id_(g_next_span_id.fetch_add(1, std::memory_order_relaxed)), parent_id_(parent.id()) {}

const Span* Span::current() { return t_current_span; }

// Keeps a bare pointer, so the span must outlive this object. Nested objects must end in reverse
// order on the same thread, or a stale span becomes current.
Span::Entered::Entered(const Span& span) : previous_(t_current_span) { t_current_span = &span; }

Span::Entered::~Entered() { t_current_span = previous_; }

void init_logging(Surface surface, std::string_view version, bool report_problems) {
  // Runs once per process: later calls change nothing, even if the first one failed, and
  // concurrent callers wait for it to finish.
  std::call_once(g_once, [&] {
    auto located = log_file_location();
    std::optional<fs::path> path;
    if (located) path = *located;
    std::optional<fs::path> crash_path;
    if (!olva_home().empty()) crash_path = olva_home() / "crash.json";
    // Comes before the early returns below, so crash handling is installed even when no log can be
    // written.
    install_crash_hook(crash_path, path, std::string(version), surface);
    if (!path) {
      // Which folder and why, so the person can mend it; the path may hold anything, so escaped.
      std::string line = "olva: no log directory (" + terminal_text(located.error().to_string()) +
                         "); application logs cannot be recorded this run\n";
      if (report_problems) std::fputs(line.c_str(), stderr);
      return;
    }
    // Appending no bytes still takes the lock and opens or creates the file, so problems show up
    // now and not at the first event.
    if (auto probe = append_log_line(*path, {}, kLogLimit); !probe) {
      std::string line = "olva: no log file (" + terminal_text(io_error_text(probe.error())) +
                         "); application logs cannot be recorded this run\n";
      if (report_problems) std::fputs(line.c_str(), stderr);
      return;
    }
    std::optional<Filter> filter;
    if (auto var = env_var("OLVA_LOG"); var && is_valid_utf8(*var)) filter = Filter::parse(*var);
    // Used when the variable is unset, is not UTF-8 or does not parse.
    if (!filter) filter = Filter::parse(Filter::kDefault);
    auto* st = new State{*path, std::string(version), static_cast<std::uint32_t>(::getpid()), surface,
                         std::move(*filter)};
    // Published last, and not freed because other threads may hold the pointer without a lock.
    g_state.store(st, std::memory_order_release);  // lives for the rest of the process
  });
}

}  // namespace olva::base::log
