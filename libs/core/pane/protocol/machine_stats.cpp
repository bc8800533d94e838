/*
 * Turns the text of single probe sections into byte counts, a load string and short ranked lists.
 * Each parser splits its section into lines or words, passes over what it cannot read and stores
 * only the values it could work out, so one `Stats` can be filled by several calls. The pieces
 * made while splitting are views into the caller's text, which must stay alive during the call;
 * the results own their strings. Sizes given in KiB or pages are converted to bytes here.
 */
#include "core/pane/protocol/machine_stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/text.h"
#include "core/machines/reach_report.h"

namespace olva::core::pane::protocol {

namespace {

// Splits at newlines without copying. A final newline adds no empty line, so "a\n" gives one line,
// but empty lines in the middle are kept.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// Reads a number only when it fills the whole of the text: "12MB", "" and "+5" give nothing.
// Values out of range fail in `from_chars`.
template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // `from_chars` accepts "inf" and "nan" for floating types; they are refused here because sums
  // and sorting by size rely on ordinary numbers.
  if constexpr (std::is_floating_point_v<T>)
    if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Keeps the five largest entries, largest first. Equal sizes are ordered by the key, so the same
// input gives the same list each time.
template <class E>
void keep_five(std::vector<E>& v, auto key) {
  std::sort(v.begin(), v.end(), [&](const E& a, const E& b) { return a.bytes != b.bytes ? a.bytes > b.bytes : key(a) < key(b); });
  if (v.size() > 5) v.resize(5);
}

}  // namespace

std::optional<std::string> parse_load(std::string_view section) {
  std::vector<double> found;
  for (std::string_view t : base::split_ascii_space(section)) {
    if (auto d = number<double>(t)) found.push_back(*d);
    if (found.size() == 3) break;
  }
  if (found.size() < 3) return std::nullopt;
  char buf[96];
  // The buffer size bounds the output: an absurdly large number is cut short, not written past the
  // end.
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", found[0], found[1], found[2]);
  return std::string(buf);
}

// Returns false, with `stats` untouched, unless both MemTotal and MemAvailable were read. The
// first line of a repeated label wins, because `emplace` does not replace.
bool parse_linux_memory(std::string_view section, Stats& stats) {
  std::map<std::string, double, std::less<>> kib;
  for (std::string_view line : lines(section)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto words = base::split_ascii_space(line.substr(colon + 1));
    if (words.empty()) continue;
    if (auto v = number<double>(words[0])) kib.emplace(std::string(line.substr(0, colon)), *v);
  }
  auto total = kib.find("MemTotal"), avail = kib.find("MemAvailable");
  if (total == kib.end() || avail == kib.end()) return false;
  stats.mem_total = total->second * 1024;
  stats.mem_used = (total->second - avail->second) * 1024;
  auto st = kib.find("SwapTotal"), sf = kib.find("SwapFree");
  // Clears an earlier value first, so swap is absent when a line is missing or free exceeds total.
  // A machine without swap, 0 and 0, reads as zero used.
  stats.swap_used.reset();
  if (st != kib.end() && sf != kib.end() && st->second >= sf->second) stats.swap_used = (st->second - sf->second) * 1024;
  return true;
}

// Fills each field on its own: a missing total, page count or swap line leaves that field as it
// was and does not stop the others.
void parse_macos_memory(std::string_view memsize, std::string_view page_stats, std::string_view swap, Stats& stats) {
  auto first = lines(memsize);
  auto total_words = first.empty() ? std::vector<std::string_view>() : base::split_ascii_space(first.front());
  double total = 0;
  bool have_total = false;
  if (total_words.size() == 1)
    if (auto t = number<double>(total_words[0])) total = *t, have_total = true;
  if (have_total) stats.mem_total = total;
  // The page size used when the header line does not state one that can be read.
  double page = 4096;
  if (std::size_t at = page_stats.find("page size of"); at != std::string_view::npos) {
    auto words = base::split_ascii_space(page_stats.substr(at + 12));
    if (!words.empty())
      if (auto p = number<double>(words[0])) page = *p;
  }
  // Looks up one page count by its exact label and drops the period that ends the number.
  auto pages = [&](std::string_view label) -> std::optional<double> {
    for (std::string_view line : lines(page_stats)) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || line.substr(0, colon) != label) continue;
      auto words = base::split_ascii_space(line.substr(colon + 1));
      if (words.empty()) return std::nullopt;
      std::string_view w = words[0];
      if (w.ends_with('.')) w.remove_suffix(1);
      return number<double>(w);
    }
    return std::nullopt;
  };
  if (auto free = pages("Pages free"); free && have_total) {
    // Inactive and speculative pages count as idle and may be missing; the free count may not. The
    // result is held at zero in case the idle pages exceed the total.
    double idle = *free + pages("Pages inactive").value_or(0) + pages("Pages speculative").value_or(0);
    stats.mem_used = std::max(0.0, total - idle * page);
  }
  if (auto compressed = pages("Pages occupied by compressor")) stats.mem_compressed = *compressed * page;
  if (std::size_t at = swap.find("used ="); at != std::string_view::npos) {
    auto words = base::split_ascii_space(swap.substr(at + 6));
    if (!words.empty() && words[0].size() > 1) {
      std::string_view w = words[0];
      char unit = w.back();
      // An unknown suffix gets scale 0, which leaves swap unset instead of storing a number in the
      // wrong unit.
      double scale = unit == 'B' ? 1 : unit == 'K' ? 1024 : unit == 'M' ? 1048576 : unit == 'G' ? 1073741824 : 0;
      if (auto v = number<double>(w.substr(0, w.size() - 1)); v && scale > 0) stats.swap_used = *v * scale;
    }
  }
}

void parse_root_disk(std::string_view section, Stats& stats) {
  auto disk = machines::parse_df_root(section);
  if (!disk) return;
  stats.disk_total = static_cast<double>(disk->first) * 1024;
  stats.disk_used = static_cast<double>(disk->second) * 1024;
}

void parse_network(std::string_view section, Stats& stats) {
  double rx = 0, tx = 0;
  bool any = false;
  for (std::string_view line : lines(section)) {
    std::optional<double> r, s;
    std::string_view name;
    // Tells the macOS table from the Linux one row by row. This check comes first because a
    // hardware address contains colons, which the other branch splits on.
    if (line.find("<Link#") != std::string_view::npos) {
      auto t = base::split_ascii_space(line);
      if (t.size() <= 5) continue;
      name = t[0];
      // Counted from the end, since the address column can be missing: received bytes are fifth
      // from last and sent bytes second from last.
      r = number<double>(t[t.size() - 5]);
      s = number<double>(t[t.size() - 2]);
    } else {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto nt = base::split_ascii_space(line.substr(0, colon));
      // A Linux row has just the interface name before its colon. Other macOS rows with an IPv6
      // address have several words there and drop out, so an interface is not counted twice.
      if (nt.size() != 1) continue;
      name = nt[0];
      auto c = base::split_ascii_space(line.substr(colon + 1));
      if (c.size() < 9) continue;
      r = number<double>(c[0]);
      s = number<double>(c[8]);
    }
    if (name.starts_with("lo") || !r || !s) continue;
    rx += *r, tx += *s, any = true;
  }
  // Without a usable row both totals stay unset, which keeps "nothing read" apart from zero
  // traffic.
  if (any) stats.net_rx = rx, stats.net_tx = tx;
}

// Merges processes by the last part of their command path, adding up memory and counting rows,
// before the five largest are chosen; many small processes can thus outrank one big one.
std::vector<Program> parse_programs(std::string_view section) {
  std::map<std::string, Program, std::less<>> merged;
  for (std::string_view line : lines(section)) {
    auto t = base::split_ascii_space(line);
    if (t.size() < 2) continue;
    auto kib = number<double>(t[0]);
    // Rows without resident memory are dropped and so do not raise a program's process count.
    if (!kib || *kib <= 0) continue;
    // The command is the rest of the line after the memory column.
    std::string_view cmd = base::trim_ascii_space(line.substr(static_cast<std::size_t>(t[1].data() - line.data())));
    if (std::size_t slash = cmd.rfind('/'); slash != std::string_view::npos) cmd.remove_prefix(slash + 1);
    while (!cmd.empty() && cmd.front() == '-') cmd.remove_prefix(1);
    while (!cmd.empty() && cmd.back() == ':') cmd.remove_suffix(1);
    if (cmd.empty()) continue;
    auto [it, fresh] = merged.try_emplace(std::string(cmd), Program{std::string(cmd), 0, 0});
    it->second.bytes += *kib * 1024;
    it->second.processes += 1;
  }
  std::vector<Program> out;
  for (auto& [name, p] : merged) out.push_back(std::move(p));
  keep_five(out, [](const Program& p) -> const std::string& { return p.name; });
  return out;
}

std::vector<HomeFolder> parse_home_folders(std::string_view section) {
  std::vector<HomeFolder> out;
  for (std::string_view line : lines(section)) {
    auto t = base::split_ascii_space(line);
    if (t.size() < 2) continue;
    auto kib = number<double>(t[0]);
    std::string_view rest = base::trim_ascii_space(line.substr(static_cast<std::size_t>(t[1].data() - line.data())));
    // Accepts only entries below the folder: a total line for "." fails the prefix check. "2048
    // ./Music" becomes "~/Music" with 2097152 bytes.
    if (!kib || !rest.starts_with("./") || rest.size() == 2) continue;
    out.push_back({"~/" + std::string(rest.substr(2)), *kib * 1024});
  }
  keep_five(out, [](const HomeFolder& h) -> const std::string& { return h.path; });
  return out;
}

}  // namespace olva::core::pane::protocol
