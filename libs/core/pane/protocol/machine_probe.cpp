/*
 * Builds the shell script that reports a machine's state and turns its output into Stats. The
 * script prints a __OLVA_ marker ahead of each block, and probe_section cuts out the text from one
 * marker to the next, so a block that is missing reads as empty. parse_machine_stats takes the
 * whole output and leaves the NixOS and service parts to read_system_sections, which also works by
 * itself. Bytes that are not UTF-8 are repaired before anything is cut. A marker must be spelled
 * alike in the script and in the parser.
 */
#include "core/pane/protocol/machine_probe.h"

#include <charconv>
#include <cmath>
#include <map>

#include "base/json/parse.h"
#include "base/text.h"

namespace olva::core::pane::protocol {

namespace {

// The script joins three fixed texts: the readings (load to processes), a space, the system
// sections (NixOS and services), then the desktop block, which starts and ends with a newline.
constexpr std::string_view kStatusReadings =
    R"sh(echo __OLVA_LOAD__; cat /proc/loadavg 2>/dev/null || sysctl -n vm.loadavg 2>/dev/null; echo __OLVA_MEMINFO__; cat /proc/meminfo 2>/dev/null; echo __OLVA_MACMEM__; sysctl -n hw.memsize 2>/dev/null; vm_stat 2>/dev/null; echo __OLVA_MACSWAP__; sysctl -n vm.swapusage 2>/dev/null; echo __OLVA_DISK__; df -Pk / 2>/dev/null | tail -1; echo __OLVA_NET__; cat /proc/net/dev 2>/dev/null || netstat -ibn 2>/dev/null; echo __OLVA_PROCESSES__; if test -d /proc; then ps -eo rss=,args= 2>/dev/null | awk '{print $1, $2}'; else ps -eo rss=,comm= 2>/dev/null; fi;)sh";
// When the listing fails, its error marker ends the units section, so the message lands in a
// section of its own. Without systemctl the units section is the empty list []. The failed units
// are listed a second time as plain names to feed systemctl show, whose --timestamp=unix prints
// times as @seconds, the form unix_stamp reads.
constexpr std::string_view kStatusSystem =
    R"sh(echo __OLVA_NIXOS__; if test -f /etc/NIXOS; then cat /run/current-system/nixos-version 2>/dev/null || echo NixOS; fi; echo __OLVA_SYSTEM__; readlink /run/current-system 2>/dev/null; echo __OLVA_SOURCES__; for source in /etc/nixos/flake.nix /etc/nixos/configuration.nix; do if test -f "$source"; then printf '%s\n' "$source"; fi; done; echo __OLVA_UNITS__; if command -v systemctl >/dev/null 2>&1; then systemctl list-units --type=service --state=failed --output=json --no-pager 2>/dev/null || { echo __OLVA_SERVICES_ERROR__; echo 'Could not read the services on this machine'; }; echo __OLVA_FAILED__; failed=$(systemctl list-units --type=service --state=failed --plain --no-legend 2>/dev/null | awk '{print $1}'); if test -n "$failed"; then systemctl show --timestamp=unix --no-pager -p Id,StateChangeTimestamp $failed 2>/dev/null; fi; else echo '[]'; fi)sh";
// The marker is printed only where /proc and olva-desktop both exist. The Pss values are in kB, so
// awk multiplies the sum by 1024 to give bytes. If no process matched it prints nothing, which
// leaves the size unknown and not zero.
constexpr std::string_view kStatusDesktop =
    "\n"
    R"sh(if test -d /proc && command -v olva-desktop >/dev/null 2>&1; then)sh" "\n"
    R"sh(  echo __OLVA_DESKTOP_MEMORY__)sh" "\n"
    R"sh(  for pid in $(ps -u "$(id -u)" -o pid=); do)sh" "\n"
    R"sh(    if grep -zqx 'WAYLAND_DISPLAY=wayland-olva' "/proc/$pid/environ" 2>/dev/null; then)sh" "\n"
    R"sh(      awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null)sh" "\n"
    R"sh(    fi)sh" "\n"
    R"sh(  done | awk '{total += $1; count++} END {if (count) printf "%.0f\n", total * 1024}')sh" "\n"
    R"sh(fi)sh" "\n";

using Properties = std::map<std::string, std::map<std::string, std::string>>;

// The lines are views into s and last as long as its text. "a\n\nb\n" gives "a", "" and "b": blank
// lines are kept because read_property_blocks needs them as separators, while a final newline adds
// no extra line.
std::vector<std::string_view> section_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without this exit nl + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

/// `systemctl show` blocks (separated by an empty line) by their Id; a later block replaces an
/// earlier one with the same Id, a block without one is passed over.
Properties read_property_blocks(std::string_view text) {
  Properties out;
  std::map<std::string, std::string> block;
  auto finish = [&] {
    auto id = block.find("Id");
    // std::move is only a cast, so the Id is read as the key before the assignment takes the
    // block's contents.
    if (id != block.end() && !id->second.empty()) out[id->second] = std::move(block);
    // Clears both a moved-from map, whose contents are unspecified, and the lines of a block that
    // had no Id.
    block.clear();
  };
  for (std::string_view line : section_lines(text)) {
    if (line.empty()) {
      finish();
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first equals sign splits, so a value may contain more of them. If a key repeats
    // within a block, its first value stays.
    block.try_emplace(std::string(line.substr(0, eq)), line.substr(eq + 1));
  }
  // The last block has no empty line after it, so it is closed here.
  finish();
  return out;
}

/// "@<seconds>" with an optional sign, fitting 64 bits signed.
std::optional<std::int64_t> unix_stamp(std::string_view text) {
  if (!text.starts_with('@')) return std::nullopt;
  text.remove_prefix(1);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed by hand; without this test
    // "@+-5" would read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must reach the end of the text, so "@12x" gives nothing rather than 12.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

/// Names people know the housekeeping services of a NixOS machine by.
std::optional<std::string_view> known_unit_label(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> known[] = {
      {"nix-gc", "Clean up old builds"},
      {"nix-optimise", "Deduplicate stored builds"},
      {"nixos-upgrade", "Update NixOS"},
      {"fstrim", "Free unused disk space"},
      {"logrotate", "Archive old logs"},
      {"systemd-tmpfiles-clean", "Clear old temporary files"},
      {"fwupd-refresh", "Check for firmware updates"},
  };
  for (auto [unit, label] : known)
    if (unit == name) return label;
  return std::nullopt;
}

// Gives nothing for an entry that is not marked failed or has no unit name. The shown name is
// chosen in order: a known label, a description that says more than the unit name, a backup label,
// then the bare name. For example, restic-backups-home.service without a description becomes "Back
// up home".
std::optional<FailedService> failed_unit_from_json(const json::Value& element, const Properties& properties) {
  const json::Value* active = element.find("active");
  const json::Value* unit_value = element.find("unit");
  if (!active || !active->is_string() || active->as_string() != "failed" || !unit_value || !unit_value->is_string())
    return std::nullopt;
  const std::string& unit = unit_value->as_string();
  std::string_view name = unit;
  if (name.ends_with(".service")) name.remove_suffix(8);
  FailedService out{.name = {}, .unit = unit, .since = std::nullopt};
  const json::Value* description = element.find("description");
  if (auto known = known_unit_label(name)) {
    out.name = *known;
  } else if (description && description->is_string() && !description->as_string().empty() &&
             description->as_string() != unit) {
    out.name = description->as_string();
  } else if (name.starts_with("restic-backups-")) {
    out.name = "Back up " + std::string(name.substr(15));
  } else {
    out.name = name;
  }
  // The lookup uses the full unit name with its suffix, the form systemctl show prints as Id. A
  // unit with no block or no readable time is still reported, just without since.
  if (auto block = properties.find(unit); block != properties.end())
    if (auto stamp = block->second.find("StateChangeTimestamp"); stamp != block->second.end())
      out.since = unix_stamp(stamp->second);
  return out;
}

/// The first line of a section as a size in bytes: finite and not negative.
std::optional<double> byte_count(std::string_view section) {
  std::string_view line = base::trim_unicode_space(section.substr(0, section.find('\n')));
  double v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  // from_chars also accepts "inf" and "nan", hence the finite test.
  if (ec != std::errc() || p != line.data() + line.size() || line.empty() || !std::isfinite(v) || v < 0)
    return std::nullopt;
  return v;
}

}  // namespace

std::string machine_status_script() {
  // The readings end in a semicolon, so a space is enough to join them; the system text ends in a
  // bare fi, which needs the desktop block's leading newline before the next command.
  std::string script(kStatusReadings);
  script += ' ';
  script += kStatusSystem;
  script += kStatusDesktop;
  return script;
}

// The result is a view into output. In "__OLVA_UNITS__\n[]\n__OLVA_FAILED__" the units section is
// "[]".
std::string_view probe_section(std::string_view output, std::string_view marker) {
  std::size_t at = output.find(marker);
  // An empty marker would be found at position 0, so it is ruled out separately.
  if (at == std::string_view::npos || marker.empty()) return {};
  std::string_view rest = output.substr(at + marker.size());
  rest = rest.substr(0, rest.find("__OLVA_"));
  return base::trim_unicode_space(rest);
}

std::vector<FailedService> collect_failed_units(std::string_view units, std::string_view properties) {
  std::vector<FailedService> out;
  auto listing = json::parse(units);
  // Text that is no JSON array gives an empty list, the same as no failures; read_system_sections
  // reports the script's own error message apart from it.
  if (!listing || !listing->is_array()) return out;
  const Properties blocks = read_property_blocks(properties);
  for (const json::Value& element : listing->as_array())
    if (auto unit = failed_unit_from_json(element, blocks)) out.push_back(std::move(*unit));
  return out;
}

SystemSections read_system_sections(std::string_view text) {
  // The machine's bytes may be anything; what goes on into records must be UTF-8.
  std::string repaired;
  std::string_view output = text;
  // output may now point into repaired, which is declared outside the branch so that the views cut
  // below stay valid.
  if (!base::is_valid_utf8(text)) output = repaired = base::valid_utf8(text);
  SystemSections out;
  out.failed = collect_failed_units(probe_section(output, "__OLVA_UNITS__"), probe_section(output, "__OLVA_FAILED__"));
  if (auto error = probe_section(output, "__OLVA_SERVICES_ERROR__"); !error.empty()) out.services_error = std::string(error);
  // The version decides whether this is a NixOS machine: the script prints the other two markers
  // everywhere, but a version only where /etc/NIXOS exists.
  if (auto version = probe_section(output, "__OLVA_NIXOS__"); !version.empty()) {
    NixosConfiguration nixos{.version = std::string(version), .running_system = std::nullopt, .source_files = {}};
    if (auto system = probe_section(output, "__OLVA_SYSTEM__"); !system.empty()) nixos.running_system = std::string(system);
    for (std::string_view line : section_lines(probe_section(output, "__OLVA_SOURCES__")))
      if (auto file = base::trim_unicode_space(line); !file.empty()) nixos.source_files.emplace_back(file);
    out.nixos = std::move(nixos);
  }
  return out;
}

Stats parse_machine_stats(std::string_view text) {
  std::string repaired;
  std::string_view output = text;
  if (!base::is_valid_utf8(text)) output = repaired = base::valid_utf8(text);
  auto section = [&](std::string_view marker) { return probe_section(output, marker); };
  Stats stats;
  stats.load = parse_load(section("__OLVA_LOAD__"));
  if (!parse_linux_memory(section("__OLVA_MEMINFO__"), stats)) {
    // macOS: the installed bytes on the first line, then the page statistics.
    std::string_view mac = section("__OLVA_MACMEM__");
    std::size_t nl = mac.find('\n');
    std::string_view memsize = mac.substr(0, nl);
    // With no second line, nl + 1 would wrap to 0 and pass the memory size again as page
    // statistics.
    std::string_view pages = nl == std::string_view::npos ? std::string_view() : mac.substr(nl + 1);
    parse_macos_memory(memsize, pages, section("__OLVA_MACSWAP__"), stats);
  }
  parse_root_disk(section("__OLVA_DISK__"), stats);
  parse_network(section("__OLVA_NET__"), stats);
  stats.programs = parse_programs(section("__OLVA_PROCESSES__"));
  stats.desktop_memory = byte_count(section("__OLVA_DESKTOP_MEMORY__"));
  // output has been repaired by now, so the UTF-8 check inside finds nothing more to do.
  SystemSections system = read_system_sections(output);
  stats.nixos = std::move(system.nixos);
  stats.failed = std::move(system.failed);
  stats.services_error = std::move(system.services_error);
  return stats;
}

}  // namespace olva::core::pane::protocol
