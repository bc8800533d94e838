#pragma once
// The shared application log: one JSON object per line appended to `<home>/log/olva.jsonl` by every
// process of both programs, under the `olva.lock` file lock, rotated once to `olva.jsonl.1` before a
// write would take it past 8 MiB.
//
//   OLVA_WARN("olva", "command failed", {"error", err.to_string()});
//   OLVA_DEBUG("olva_core::pane", "client connected", {"pane", id}, {"clients", n});
//   log::Span turn("turn");            // a named stretch of work with an id and a parent
//   { auto in = turn.enter(); OLVA_INFO(...); }   // events carry "span":"turn","span_id":N
//
// Events the filter keeps are written at once, on the emitting thread; nothing is buffered, so there
// is nothing to flush at a crash. Before `init_logging` every event is discarded.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace olva::base::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

/// The kind of program that writes; its word goes into every line and crash record.
enum class Surface : std::uint8_t { cli, desktop, native_desktop, ios, android };

std::string_view level_word(Level level);      // "TRACE" ... "ERROR"
std::string_view surface_word(Surface surface);  // "cli", "native-desktop", ...

/// Bytes that are written as "[0a ff]".
struct Bytes {
  std::string_view data;
};

/// A 128-bit integer, written as a string of its digits.
struct Int128 {
  __int128 value;
};

/// The value of one event field, by the kind the line format distinguishes.
class FieldValue {
 public:
  using Repr = std::variant<double, std::int64_t, std::uint64_t, Int128, bool, std::string, Bytes>;

  FieldValue(double d) : v_(d) {}
  FieldValue(float d) : v_(static_cast<double>(d)) {}
  FieldValue(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FieldValue(I n) {
    if constexpr (std::is_signed_v<I>) v_ = static_cast<std::int64_t>(n);
    else v_ = static_cast<std::uint64_t>(n);
  }
  FieldValue(Int128 n) : v_(n) {}
  FieldValue(const char* s) : v_(std::string(s)) {}
  FieldValue(std::string_view s) : v_(std::string(s)) {}
  FieldValue(std::string s) : v_(std::move(s)) {}
  FieldValue(const std::filesystem::path& p) : v_(p.string()) {}
  FieldValue(Bytes b) : v_(b) {}
  /// An error is written as its display text.
  FieldValue(const Error& e) : v_(e.to_string()) {}

  [[nodiscard]] const Repr& repr() const { return v_; }

 private:
  Repr v_;
};

/// One named field of an event.
struct Field {
  std::string_view name;
  FieldValue value;
};

/// One log event as the line writer receives it.
struct Event {
  Level level;
  std::string_view target;
  const char* file = nullptr;  // with line: written as "at"
  unsigned line = 0;
  std::string_view message;    // written as the field "msg", before the other fields
  std::initializer_list<Field> fields;
};

/// Sets the log up once per process (later calls return at once): creates the log folder, installs
/// the crash hook, probes the file (rotating one already past the limit), chooses the filter from
/// `OLVA_LOG` or the built-in default, and starts writing. Problems go to standard error as the
/// "olva: no log directory (...); ..." and "olva: no log file (...); ..." lines, each naming the
/// folder or file and the cause (not at all when `report_problems` is false: a run that only prints
/// its version or help); the process then runs without a log.
void init_logging(Surface surface, std::string_view version, bool report_problems = true);

/// The path of `olva.jsonl`, creating its folder; the failure names the folder and the cause.
Result<std::filesystem::path> log_file_location();

/// The path of `olva.jsonl`, creating its folder; none when there is no home or it can't be made.
std::optional<std::filesystem::path> log_file_path();

/// The rotation limit of the application log.
inline constexpr std::uint64_t kLogLimit = 8u * 1024 * 1024;

/// Appends bytes to a log file under its lock file, first moving the file to its `.1` generation
/// when it is not empty and the append would take it strictly past `limit`.
Result<void> append_log_line(const std::filesystem::path& path, std::string_view bytes, std::uint64_t limit);

/// The last whole lines of the file's previous generation and the file itself (older first), at most
/// `max_bytes`, trimmed; none when nothing is left or the lock can't be taken.
std::optional<std::string> log_tail(const std::filesystem::path& path, std::size_t max_bytes);

/// The text cut to its last lines within `max_bytes` (the window's partial first line dropped) and
/// trimmed; none when nothing remains.
std::optional<std::string> tail_text(std::string_view text, std::size_t max_bytes);

/// As tail_text, as a view into `text` (empty for none), allocating nothing.
std::string_view tail_view(std::string_view text, std::size_t max_bytes);

/// The sibling of a log file with another extension: ("olva.jsonl", "lock") -> "olva.lock".
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension);

/// From now on every wait for a log's lock gives up after about 200 ms: a process that panics may
/// hold the lock itself.
void bound_lock_waits();

/// Whether the installed filter keeps an event of this level and target (false before set-up).
bool enabled(Level level, std::string_view target);

/// Writes one event (the filter was already asked). Failures lose the line silently.
void write_log_event(const Event& event);

/// The line an event becomes, without writing it (for tests and the crash hook).
std::string format_log_line(const Event& event, std::uint64_t millis);

/// Milliseconds since 1970 by the system clock, 0 before 1970.
std::uint64_t unix_millis();

/// A filter of directives in the `target=level,level` syntax.
class Filter {
 public:
  /// The built-in default directive list.
  static constexpr std::string_view kDefault =
      "olva=debug,olva_core=debug,olva_lib=debug,olva_native_desktop=debug,olva_client=debug,"
      "olva_account=debug,warn";

  /// Parses a directive list; nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // events at this level or less verbose pass; -1 = off
  };
  std::vector<Directive> directives_;
};

/// A span: a named stretch of work with its own id and its parent's id (0: none). Events carry
/// the innermost span entered on their thread (name, id and parent id).
///
/// Entering marks the thread, so it is for synchronous work only: never keep an Entered across a
/// co_await (the task may resume on another thread, and the mark would stay on the first one). In
/// a task, keep the Span itself in the frame, name its parent explicitly, and enter it around the
/// synchronous stretches that log:
///
///   Span step("step", turn);                       // parent given, not read from the thread
///   co_await work();
///   { auto in = step.enter(); OLVA_INFO("olva", "step done"); }
class Span {
 public:
  /// Its parent is the span entered on this thread, if any (none in a task between entries).
  explicit Span(std::string_view name);
  Span(std::string_view name, const Span& parent);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] std::uint64_t parent_id() const { return parent_id_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  /// The span marked as the calling thread's current one while it lives; the previous mark is
  /// put back when it ends.
  class [[nodiscard]] Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class Span;
    explicit Entered(const Span& span);
    const Span* previous_;
  };
  [[nodiscard]] Entered enter() const { return Entered(*this); }

  /// The span entered on the calling thread, if any.
  static const Span* current();

 private:
  std::string name_;
  std::uint64_t id_;
  std::uint64_t parent_id_;
};

}  // namespace olva::base::log

#define OLVA_LOG_EVENT(level_, target_, message_, ...)                                          \
  do {                                                                                          \
    if (::olva::base::log::enabled(level_, target_))                                            \
      ::olva::base::log::write_log_event(                                                       \
          ::olva::base::log::Event{level_, target_, __FILE__, __LINE__, message_, {__VA_ARGS__}}); \
  } while (0)

#define OLVA_TRACE(target, message, ...) OLVA_LOG_EVENT(::olva::base::log::Level::trace, target, message, __VA_ARGS__)
#define OLVA_DEBUG(target, message, ...) OLVA_LOG_EVENT(::olva::base::log::Level::debug, target, message, __VA_ARGS__)
#define OLVA_INFO(target, message, ...) OLVA_LOG_EVENT(::olva::base::log::Level::info, target, message, __VA_ARGS__)
#define OLVA_WARN(target, message, ...) OLVA_LOG_EVENT(::olva::base::log::Level::warn, target, message, __VA_ARGS__)
#define OLVA_ERROR(target, message, ...) OLVA_LOG_EVENT(::olva::base::log::Level::error, target, message, __VA_ARGS__)
