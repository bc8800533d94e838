/*
 * Builds the shell script that asks a machine for its basic facts, and parses what it prints. The
 * script puts a "#" header before each group of commands; parse_reach_report goes line by line and
 * lets the last header decide how a line is read. The first readable value of a field stays, so
 * Linux and macOS commands can stand side by side and whichever answers fills it. Number parsers
 * refuse trailing text, which leaves a field absent instead of half read. Header names in the
 * script and in kKnown must agree.
 */
#include "core/machines/reach_report.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace olva::core::machines {

namespace {

/// Lines at "\n" (a "\r" before it dropped), each trimmed; empty ones skipped.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  // The views point into text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // With no newline left nl is npos and substr takes the rest, so an unended last line counts
    // too.
    auto line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_ascii_space(line);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

/// An unsigned decimal number, one leading "+" allowed, nothing else.
template <class T>
std::optional<T> unsigned_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // A bare "+" and a second sign, as in "++4", end here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing characters ("4x") and values too large for T.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// A signed decimal number that fits 128 bits.
std::optional<__int128> signed_number(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 127)
                                           : (static_cast<unsigned __int128>(1) << 127) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Asks whether value * 10 + d would pass the limit, without computing it. Were the limit 127,
    // value 12 would take d = 7, as (127 - 7) / 10 is 12, and refuse 8, as 119 / 10 is 11.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // The smallest value has no positive twin: negated one step away from it.
  if (negative) return value == 0 ? 0 : -static_cast<__int128>(value - 1) - 1;
  return static_cast<__int128>(value);
}

std::optional<double> float_number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips every such quote from both ends, paired or not; a text of quotes alone becomes empty.
std::string_view trim_quotes(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

}  // namespace

// Commands are joined by ";", so a missing one does not stop the next, and the closing "true" sets
// the exit status whatever the platform tests gave. Those tests may print several names; the
// parser keeps the first, so their order is a ranking.
std::string reach_probe_script() {
  return "echo '#cpus'; nproc 2>/dev/null; sysctl -n hw.ncpu 2>/dev/null; "
         "echo '#load'; cat /proc/loadavg 2>/dev/null; sysctl -n vm.loadavg 2>/dev/null; "
         "echo '#mem'; cat /proc/meminfo 2>/dev/null; "
         "echo '#memsize'; sysctl -n hw.memsize 2>/dev/null; "
         "echo '#disk'; df -Pk / 2>/dev/null; "
         "echo '#kernel'; uname -s 2>/dev/null; "
         "echo '#distro'; cat /etc/os-release 2>/dev/null; "
         "echo '#arch'; uname -m 2>/dev/null; "
         "echo '#platform'; "
         "test \"$(cat /sys/class/dmi/id/chassis_asset_tag 2>/dev/null)\" = 7783-7084-3265-9085-8269-3286-77 && echo azure; "
         "test -d /mnt/lima-cidata && echo lima; "
         "grep -qs regInfo= /proc/cmdline && echo qemu; "
         "true";
}

std::uint8_t disk_use_percent(std::uint64_t used, std::uint64_t total) {
  // Widened to 128 bits because used * 100 can exceed 64.
  unsigned __int128 scaled = static_cast<unsigned __int128>(used) * 100;
  // Adding total - 1 rounds up: 1 of 3 gives (100 + 2) / 3 = 34.
  auto percent = (scaled + total - 1) / total;
  return static_cast<std::uint8_t>(percent > 255 ? 255 : percent);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_df_root(std::string_view text) {
  for (auto line : trimmed_lines(text)) {
    auto words = base::split_ascii_space(line);
    // file system, total, used, available, capacity, "/": at least six words, read from the end.
    if (words.size() < 6 || words.back() != "/") continue;
    // Counting from the end finds the columns even when the file system's name contains spaces.
    const auto n = words.size();
    std::string_view capacity = words[n - 2];
    if (!capacity.ends_with('%')) continue;
    capacity.remove_suffix(1);
    // Capacity and, below, used only prove the line's shape; neither value enters the result.
    if (!unsigned_number<std::uint64_t>(capacity)) continue;
    auto available = signed_number(words[n - 3]);
    auto used = unsigned_number<std::uint64_t>(words[n - 4]);
    auto total = unsigned_number<std::uint64_t>(words[n - 5]);
    if (!available || !used || !total || *total == 0) continue;
    // More available than total would wrap the subtraction below.
    if (*available > 0 && static_cast<unsigned __int128>(*available) > *total) continue;
    // df can report less than nothing available once reserved blocks are in use; that counts as a
    // full disk.
    std::uint64_t free = *available < 0 ? 0 : static_cast<std::uint64_t>(*available);
    return std::pair{*total, *total - free};
  }
  return std::nullopt;
}

ReachReport parse_reach_report(std::string_view output) {
  ReachReport report;
  std::string_view section;
  for (auto line : trimmed_lines(output)) {
    if (line.starts_with('#')) {
      auto name = line.substr(1);
      static constexpr std::string_view kKnown[] = {"cpus", "load", "mem", "memsize", "disk", "kernel", "distro", "arch", "platform"};
      // Any "#" line ends the current section. Under a name not in kKnown, lines are skipped until
      // the next known header, which lets sections added by callers pass.
      section = {};
      for (auto known : kKnown)
        if (name == known) section = known;
      continue;
    }
    if (section.empty()) continue;
    if (section == "cpus") {
      // An unreadable line leaves the field empty, so the next line gets its turn.
      if (!report.cpus) report.cpus = unsigned_number<std::uint32_t>(line);
    } else if (section == "load") {
      if (report.load) continue;
      for (auto word : base::split_ascii_space(line)) {
        // macOS prints "{ 2.31 2.07 1.95 }"; only the first number, the one-minute average, is
        // kept.
        if (word == "{") continue;
        report.load = float_number(word);
        break;
      }
    } else if (section == "mem") {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = line.substr(0, colon);
      auto words = base::split_ascii_space(line.substr(colon + 1));
      if (words.empty()) continue;
      auto value = unsigned_number<std::uint64_t>(words.front());
      if (key == "MemTotal" && !report.mem_total_kib) report.mem_total_kib = value;
      if (key == "MemAvailable" && !report.mem_available_kib) report.mem_available_kib = value;
    } else if (section == "memsize") {
      // Bytes to KiB, and only where MemTotal gave nothing.
      if (auto bytes = unsigned_number<std::uint64_t>(line); bytes && !report.mem_total_kib) report.mem_total_kib = *bytes / 1024;
    } else if (section == "disk") {
      if (report.disk_total_kib) continue;
      if (auto disk = parse_df_root(line)) {
        report.disk_total_kib = disk->first;
        report.disk_used_kib = disk->second;
        report.disk_percent = disk_use_percent(disk->second, disk->first);
      }
    } else if (section == "distro") {
      if (report.distro || !line.starts_with("ID=")) continue;
      auto id = trim_quotes(trim_quotes(line.substr(3), '"'), '\'');
      // An empty ID leaves the field open for a later line.
      if (!id.empty()) report.distro = std::string(id);
    } else {
      // The last branch means platform: a name added to kKnown without a branch of its own would
      // land there.
      auto& field = section == "kernel" ? report.kernel : section == "arch" ? report.arch : report.platform;
      if (!field) field = std::string(line);
    }
  }
  return report;
}

}  // namespace olva::core::machines
