/*
 * Feeds canned probe output through the section cutter, the failed-unit join and the full reading,
 * then runs the real status script on the host. Lists and whole readings are compared as written
 * JSON, so field order, nulls and number formatting are checked together with the values. The
 * canned tests depend on nothing outside the process. The last test needs `sh`, `timeout` and a
 * host whose load, memory and root disk can be read, and it checks relations between values
 * because the exact numbers differ per machine.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/json/record.h"
#include "base/testing/temp.h"
#include "core/pane/protocol/machine_probe.h"

namespace olva::core::pane::protocol {
namespace {

// The written form of a reading in which nothing was found: scalars are null and lists are empty.
// The comparison is on the exact text, so a field added to `Stats`, or moved within it, has to be
// changed here too.
constexpr std::string_view kNoStats =
    R"({"cpu":null,"load":null,"mem_used":null,"mem_total":null,"swap_used":null,"mem_compressed":null,"programs":[],)"
    R"("desktop_memory":null,"disk_used":null,"disk_total":null,"net_rx":null,"net_tx":null,"nixos":null,"failed":[],)"
    R"("services_error":null})";

// What the status script prints on a Linux machine with systemd, one failed unit among them.
constexpr std::string_view kLinuxOutput = R"(__OLVA_LOAD__
0.52 0.58 0.59 1/1021 34711
__OLVA_MEMINFO__
MemTotal:        8000 kB
MemFree:         1000 kB
MemAvailable:    3000 kB
SwapTotal:       2048 kB
SwapFree:        1024 kB
__OLVA_MACMEM__
__OLVA_MACSWAP__
__OLVA_DISK__
/dev/vda1 1000 600 300 67% /
__OLVA_NET__
Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0
  eth0: 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0 0
__OLVA_PROCESSES__
2048 /usr/lib/worker
1024 /usr/lib/worker
4096 -bash
__OLVA_NIXOS__
__OLVA_SYSTEM__
/nix/store/left-over
__OLVA_SOURCES__
/etc/nixos/configuration.nix
__OLVA_UNITS__
[{"unit":"backup.service","load":"loaded","active":"failed","sub":"failed","description":"Nightly backup"}]
__OLVA_FAILED__
Id=backup.service
StateChangeTimestamp=@1700000000
)";

Stats read(std::string_view output) { return parse_machine_stats(output); }

// Cuts sections out of small outputs. A marker directly followed by another marker gives an empty
// section, the same result as a missing marker, so callers cannot tell the two apart from the text
// alone.
TEST(MachineProbe, Sections) {
  struct Case {
    std::string_view output, marker, section;
  } cases[] = {
      {"__OLVA_LOAD__\n 1 2 3 \n__OLVA_NET__\nx", "__OLVA_LOAD__", "1 2 3"},
      {"__OLVA_LOAD__\n1 2 3", "__OLVA_NET__", ""},                          // marker missing
      {"__OLVA_LOAD__\n1\n__OLVA_LOAD__\n2\n", "__OLVA_LOAD__", "1"},         // repeated: the first one
      {"__OLVA_LOAD__\n\n__OLVA_MEMINFO__\nMemTotal: 1", "__OLVA_LOAD__", ""},  // empty
      {"__OLVA_UNITS__\n__OLVA_SERVICES_ERROR__\nCould not\n", "__OLVA_UNITS__", ""},
      {"__OLVA_UNITS__\n__OLVA_SERVICES_ERROR__\nCould not\n", "__OLVA_SERVICES_ERROR__", "Could not"},
      {"__OLVA_LOAD__\r\n1 2 3\r\n", "__OLVA_LOAD__", "1 2 3"},
      {"__OLVA_LOAD__\n\xC2\xA0" "1 2 3\xE2\x80\x83\n", "__OLVA_LOAD__", "1 2 3"},  // Unicode white space
      {"", "__OLVA_LOAD__", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_section(c.output, c.marker), c.section) << c.output;
}

TEST(MachineProbe, ALinuxReading) {
  Stats s = read(kLinuxOutput);
  // The load line has five fields; the reading stops after the third number, so the task counts
  // and the last process id do not appear.
  EXPECT_EQ(s.load, "0.52 0.58 0.59");
  EXPECT_EQ(s.mem_total, 8000.0 * 1024);
  // Used memory is total less available, 8000 - 3000 = 5000 kB. MemFree (1000 kB) plays no part,
  // otherwise this would be 7000.
  EXPECT_EQ(s.mem_used, 5000.0 * 1024);
  EXPECT_EQ(s.swap_used, 1024.0 * 1024);
  EXPECT_FALSE(s.mem_compressed);
  EXPECT_EQ(s.disk_total, 1000.0 * 1024);
  // Used space is total less available, 1000 - 300 = 700 blocks of 1 KiB, not the 600 of the used
  // column. Blocks that are neither used nor available therefore count as used.
  EXPECT_EQ(s.disk_used, 700.0 * 1024);
  // Only eth0 counts: the 999 bytes in each direction on the loopback interface are left out of
  // both sums.
  EXPECT_EQ(s.net_rx, 100.0);
  EXPECT_EQ(s.net_tx, 200.0);
  // The two worker rows merge to 2048 + 1024 = 3072 KiB, which is 3145728 bytes and two processes.
  // The single bash row has 4096 KiB and so ranks first, without the dash of its login shell.
  EXPECT_EQ(json::write(s.programs),
            R"([{"name":"bash","bytes":4194304.0,"processes":1},{"name":"worker","bytes":3145728.0,"processes":2}])");
  EXPECT_FALSE(s.cpu);
  EXPECT_FALSE(s.desktop_memory);
  // Not NixOS: the system and sources markers that follow do not make a configuration.
  EXPECT_FALSE(s.nixos);
  // The unit's description becomes the name, and the time comes from the property block with the
  // same Id, its leading @ removed.
  EXPECT_EQ(json::write(s.failed), R"([{"name":"Nightly backup","unit":"backup.service","since":1700000000}])");
  EXPECT_FALSE(s.services_error);

  EXPECT_EQ(json::write(read("")), kNoStats);
  EXPECT_EQ(json::write(read("nothing the probe would print")), kNoStats);
  // Markers missing: only what is there is read.
  Stats only_load = read("__OLVA_LOAD__\n1 2 3\n");
  // Whole numbers are rewritten with two decimals, so the load has one form whichever system
  // printed it.
  EXPECT_EQ(only_load.load, "1.00 2.00 3.00");
  // With the one field that was read cleared, the rest must equal the empty reading, which proves
  // that a single section does not leak into other fields.
  only_load.load.reset();
  EXPECT_EQ(json::write(only_load), kNoStats);
}

// A macOS output: the Linux memory section is empty and the two macOS ones are filled, so memory
// and swap have to come from the page counts and the swap line.
TEST(MachineProbe, AMacReading) {
  Stats s = read(R"(__OLVA_LOAD__
{ 2.31 2.07 1.95 }
__OLVA_MEMINFO__
__OLVA_MACMEM__
17179869184
Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                               1000.
Pages inactive:                            500.
Pages speculative:                         100.
Pages occupied by compressor:             1000.
__OLVA_MACSWAP__
total = 2048.00M  used = 512.00M  free = 1536.00M  (encrypted)
__OLVA_DISK__
/dev/disk3s1s1 100 50 40 56% /
__OLVA_NET__
Name       Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     Obytes  Coll
lo0        16384 <Link#1>                         10     0        5000      10     0        5000     0
en0        1500  <Link#4>      a4:83:e7:00:00:01  100    0        7000      90     0        3000     0
__OLVA_PROCESSES__
2048 /Applications/Google Chrome.app/Contents/MacOS/Google Chrome
1024 /usr/sbin/sshd:
__OLVA_NIXOS__
__OLVA_SYSTEM__
__OLVA_SOURCES__
__OLVA_UNITS__
[]
)");
  // The braces around the load are separate words that are not numbers, so they are passed over.
  EXPECT_EQ(s.load, "2.31 2.07 1.95");
  EXPECT_EQ(s.mem_total, 17179869184.0);
  // Free, inactive and speculative pages count as idle: 1000 + 500 + 100 = 1600 pages of 16384
  // bytes, taken from the total.
  EXPECT_EQ(s.mem_used, 17179869184.0 - 1600.0 * 16384);
  EXPECT_EQ(s.mem_compressed, 16384000.0);
  // 512.00M is read with binary units: 512 * 1048576 = 536870912 bytes.
  EXPECT_EQ(s.swap_used, 536870912.0);
  EXPECT_EQ(s.disk_total, 102400.0);
  EXPECT_EQ(s.disk_used, 61440.0);
  // The lo0 row has no address column and en0 has one. Byte counts are found by counting columns
  // from the end of the row, so the missing column does not shift them.
  EXPECT_EQ(s.net_rx, 7000.0);
  EXPECT_EQ(s.net_tx, 3000.0);
  ASSERT_EQ(s.programs.size(), 2u);
  // The command may contain spaces, both in its directories and in its last part; only the text
  // after the last slash is kept.
  EXPECT_EQ(s.programs[0].name, "Google Chrome");
  EXPECT_EQ(s.programs[1].name, "sshd");
  EXPECT_TRUE(s.failed.empty());
  EXPECT_FALSE(s.services_error);
  EXPECT_FALSE(s.nixos);
}

// The version decides whether there is a configuration: with an empty version section the result
// is null even when a system path and source files follow. The test also covers invalid UTF-8 and
// the desktop memory section.
TEST(MachineProbe, NixosAndDesktopMemory) {
  struct Case {
    std::string_view output;
    std::string nixos;  // the written configuration
  } cases[] = {
      {"__OLVA_NIXOS__\n24.05.20240601.abcdef (Uakari)\n__OLVA_SYSTEM__\n/nix/store/abc-nixos-system\n"
       "__OLVA_SOURCES__\n/etc/nixos/flake.nix\r\n/etc/nixos/configuration.nix\n__OLVA_UNITS__\n[]\n",
       R"j({"version":"24.05.20240601.abcdef (Uakari)","running_system":"/nix/store/abc-nixos-system",)j"
       R"j("source_files":["/etc/nixos/flake.nix","/etc/nixos/configuration.nix"]})j"},
      // No version file, no system link, no sources.
      {"__OLVA_NIXOS__\nNixOS\n__OLVA_SYSTEM__\n__OLVA_SOURCES__\n__OLVA_UNITS__\n[]\n",
       R"({"version":"NixOS","running_system":null,"source_files":[]})"},
      {"__OLVA_NIXOS__\n__OLVA_SYSTEM__\n/nix/store/x\n__OLVA_SOURCES__\n/etc/nixos/flake.nix\n", "null"},
      {"__OLVA_SYSTEM__\n/nix/store/x\n", "null"},
      // Bytes that are not UTF-8 never reach a record: the reading must stay writable and readable.
      {"__OLVA_NIXOS__\n24.05\xFF\xC3\n__OLVA_SOURCES__\n/etc/nixos/\x80.nix\n",
       "{\"version\":\"24.05\xEF\xBF\xBD\xEF\xBF\xBD\",\"running_system\":null,"
       "\"source_files\":[\"/etc/nixos/\xEF\xBF\xBD.nix\"]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(read(c.output).nixos), c.nixos) << c.output;
  // Puts an invalid byte in a program name and another in the version, then writes and reads the
  // record. Without replacement by U+FFFD the written JSON would not be valid UTF-8.
  Stats odd = read("__OLVA_PROCESSES__\n10 /usr/bin/\xFE\n__OLVA_NIXOS__\n\xFF\n");
  auto again = json::read<Stats>(json::write(odd));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->programs.at(0).name, "\xEF\xBF\xBD");

  // Desktop memory must be one finite number that is not negative. Zero is a real reading and
  // stays present, while "12 MB" fails for its trailing text and "1e999" for its range.
  struct Memory {
    std::string_view section;
    std::optional<double> bytes;
  } memory[] = {
      {"123456789", 123456789.0}, {"0", 0.0},          {"1.5e3", 1500.0}, {"-5", std::nullopt},
      {"abc", std::nullopt},      {"", std::nullopt}, {"12 MB", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const auto& m : memory)
    EXPECT_EQ(read("__OLVA_FAILED__\n__OLVA_DESKTOP_MEMORY__\n" + std::string(m.section) + "\n").desktop_memory, m.bytes)
        << m.section;
  // Without the marker the field is absent, not zero.
  EXPECT_FALSE(read("__OLVA_FAILED__\n").desktop_memory);
}

TEST(MachineProbe, FailedServices) {
  // The listing gives the order; the property blocks give the times, joined by unit name.
  const std::string units =
      R"([{"unit":"nix-gc.service","active":"failed","description":"Nix Garbage Collector"},)"
      R"({"unit":"restic-backups-home.service","active":"failed","description":""},)"
      R"({"unit":"web.service","active":"failed","description":"web.service"},)"
      R"({"unit":"db.service","active":"failed"},)"
      R"({"unit":"fine.service","active":"active","description":"Fine"},)"
      R"({"unit":7,"active":"failed"},"stray",)"
      R"({"unit":"worker@1.service","active":"failed","description":"Worker 1"},)"
      R"({"unit":"fwupd-refresh.service","active":"failed","description":"Refresh fwupd metadata"}])";
  // Times are signed whole seconds after an @, so @+5 gives 5 and @-12 gives -12. A date in words,
  // or a number too large for 64 bits, leaves the time absent but keeps the service in the list.
  const std::string blocks =
      "Id=nix-gc.service\nStateChangeTimestamp=@1700000000\n\n"
      "Id=restic-backups-home.service\r\nStateChangeTimestamp=@+5\r\n\r\n"
      "Id=web.service\nStateChangeTimestamp=@-12\n\n"
      "Id=db.service\nStateChangeTimestamp=Tue 2024-01-02\n\n"
      "StateChangeTimestamp=@1\n\n"  // no Id: passed over
      "Id=worker@1.service\nStateChangeTimestamp=@99999999999999999999\n\n"
      "Id=fwupd-refresh.service\nStateChangeTimestamp=@1\n\n"
      "Id=fwupd-refresh.service\nStateChangeTimestamp=@2\n";  // a later block replaces an earlier one
  EXPECT_EQ(json::write(collect_failed_units(units, blocks)),
            R"([{"name":"Clean up old builds","unit":"nix-gc.service","since":1700000000},)"
            R"({"name":"Back up home","unit":"restic-backups-home.service","since":5},)"
            R"({"name":"web","unit":"web.service","since":-12},)"
            R"({"name":"db","unit":"db.service","since":null},)"
            R"({"name":"Worker 1","unit":"worker@1.service","since":null},)"
            R"({"name":"Check for firmware updates","unit":"fwupd-refresh.service","since":2}])");
  // The listing alone decides which services appear: property blocks without a listing add none,
  // and neither does a JSON object where an array is expected.
  EXPECT_TRUE(collect_failed_units("", blocks).empty());
  EXPECT_TRUE(collect_failed_units(R"({"unit":"a.service","active":"failed"})", "").empty());

  struct Case {
    std::string_view output;
    std::size_t failed;
    std::optional<std::string> error;
  } cases[] = {
      // The listing failed: its section ends at the error marker.
      {"__OLVA_UNITS__\n__OLVA_SERVICES_ERROR__\nCould not read the services on this machine\n__OLVA_FAILED__\n", 0,
       "Could not read the services on this machine"},
      // No systemd: an empty listing and no properties.
      {"__OLVA_UNITS__\n[]\n", 0, std::nullopt},
      // A unit without its property block still counts, without a time.
      {"__OLVA_UNITS__\n[{\"unit\":\"a.service\",\"active\":\"failed\"}]\n__OLVA_DESKTOP_MEMORY__\n5\n", 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Stats s = read(c.output);
    EXPECT_EQ(s.failed.size(), c.failed) << c.output;
    EXPECT_EQ(s.services_error, c.error) << c.output;
  }
}

TEST(MachineProbe, TheStatusScriptOnThisMachine) {
  const std::string script = machine_status_script();
  // Pins the script's length, 1798 bytes in total, so an accidental change to its text shows up
  // here. A deliberate edit has to update these numbers.
  EXPECT_EQ(script.size(), 548u + 1 + 855 + 394);
  EXPECT_NE(script.find("comm= 2>/dev/null; fi; echo __OLVA_NIXOS__;"), std::string::npos);
  EXPECT_TRUE(script.ends_with("\nfi\n"));

  // The script goes to sh as one argument, as the probe runner hands it over; `timeout` bounds the
  // run (generously: a loaded machine can take seconds).
  base::testing::ScopedEnv script_variable("OLVA_TEST_PROBE_SCRIPT", script);
  // The inner shell receives the script through a quoted variable, so the outer shell passes it on
  // as one argument and does not interpret the quotes or dollar signs inside it.
  FILE* pipe = popen("timeout 60 sh -c \"$OLVA_TEST_PROBE_SCRIPT\" 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The script has to exit with 0 even where some of its commands are unavailable; a run cut off
  // by `timeout` gives a nonzero status and fails here.
  ASSERT_EQ(pclose(pipe), 0) << output;

  for (std::string_view marker : {"__OLVA_LOAD__", "__OLVA_MEMINFO__", "__OLVA_DISK__", "__OLVA_NET__",
                                  "__OLVA_PROCESSES__", "__OLVA_NIXOS__", "__OLVA_UNITS__"})
    EXPECT_NE(output.find(marker), std::string::npos) << marker;
  Stats s = read(output);
  ASSERT_TRUE(s.load) << output;
  std::size_t numbers = 0;
  // Counts words by their spaces: the loop runs once for the start and once per space, so "0.52
  // 0.58 0.59" gives 3.
  for (std::size_t at = 0; at != std::string::npos; at = s.load->find(' ', at + 1)) ++numbers;
  EXPECT_EQ(numbers, 3u) << *s.load;
  // The third character from the end is the point of a number with two decimals.
  EXPECT_EQ(s.load->at(s.load->size() - 3), '.') << *s.load;
  ASSERT_TRUE(s.mem_total && s.mem_used);
  EXPECT_GT(*s.mem_total, 0);
  EXPECT_LE(*s.mem_used, *s.mem_total);
  ASSERT_TRUE(s.disk_total && s.disk_used);
  EXPECT_LE(*s.disk_used, *s.disk_total);
  // Both totals are set together or not at all, so one without the other would be a fault in the
  // network reading.
  EXPECT_EQ(s.net_rx.has_value(), s.net_tx.has_value());
  // A machine without `ps` prints an empty processes section.
  if (!probe_section(output, "__OLVA_PROCESSES__").empty()) {
    // Text in the section must yield at least one program; the list is empty only when `ps` gave
    // nothing.
    EXPECT_FALSE(s.programs.empty());
  }
  EXPECT_LE(s.programs.size(), 5u);
  for (const auto& p : s.programs) EXPECT_GE(p.processes, 1u);
  EXPECT_FALSE(s.cpu);
  // The host itself says what to expect: the file /etc/NIXOS marks a NixOS system.
  EXPECT_EQ(s.nixos.has_value(), std::filesystem::exists("/etc/NIXOS"));
  // Without a running systemd the listing fails and says so; with one the error stays absent.
  if (s.services_error) {
    EXPECT_EQ(*s.services_error, "Could not read the services on this machine");
  }
}

}  // namespace
}  // namespace olva::core::pane::protocol
