/*
 * Feeds short literal probe sections to the parsers and compares the fields they fill, then checks
 * how the records read and write as JSON. The section parsers write into a Stats that the test
 * hands in, so a case expecting an absent field starts from a fresh Stats. Sizes arrive in KiB,
 * pages or suffixed units and are expected back in bytes.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "core/pane/protocol/machine_stats.h"

namespace olva::core::pane::protocol {
namespace {

TEST(MachineStats, LoadMemoryDiskNetwork) {
  EXPECT_EQ(parse_load("0.52 0.48 0.41 1/234 5678"), "0.52 0.48 0.41");
  // Braces are dropped and decimals rounded, so 1.456 gives 1.46; with just two numbers there is
  // no result at all.
  EXPECT_EQ(parse_load("{ 1.234 1.456 1.678 }"), "1.23 1.46 1.68");
  EXPECT_EQ(parse_load("1.0 2.0"), std::nullopt);

  Stats s;
  // Used memory is (4 - 1) * 1024 = 3072. Free swap exceeds total swap here, so swap_used stays
  // unset instead of going negative.
  EXPECT_TRUE(parse_linux_memory("MemTotal:       4 kB\nMemFree: 1 kB\nMemAvailable:   1 kB\nSwapTotal: 2 kB\nSwapFree: 3 kB\n", s));
  EXPECT_EQ(s.mem_total, 4096.0);
  EXPECT_EQ(s.mem_used, 3072.0);
  EXPECT_EQ(s.swap_used, std::nullopt);
  EXPECT_TRUE(parse_linux_memory("MemTotal: 8 kB\nMemAvailable: 2 kB\nSwapTotal: 4 kB\nSwapFree: 1 kB", s));
  EXPECT_EQ(s.swap_used, 3072.0);
  Stats mac;
  EXPECT_FALSE(parse_linux_memory("17179869184\n", mac));

  Stats apple;
  // Free and inactive pages both count as unused: 1500 pages times the header's page size of 16384
  // come off the installed bytes. The K suffix makes 2.00K into 2048 bytes.
  parse_macos_memory("17179869184\n",
                     "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free:   1000.\nPages inactive:  500.\n"
                     "Pages occupied by compressor:   10.\n",
                     "vm.swapusage: total = 2048.00M  used = 2.00K  free = 2047.00M  (encrypted)", apple);
  EXPECT_EQ(apple.mem_total, 17179869184.0);
  EXPECT_EQ(apple.mem_used, 17179869184.0 - 1500.0 * 16384);
  EXPECT_EQ(apple.mem_compressed, 10.0 * 16384);
  EXPECT_EQ(apple.swap_used, 2048.0);
  Stats tera;
  // The T suffix is not read as a size, so swap_used stays unset.
  parse_macos_memory("x", "Pages free: 1.", "used = 1.00T", tera);
  EXPECT_FALSE(tera.swap_used);
  EXPECT_FALSE(tera.mem_used);  // without the installed size there is nothing to subtract from

  Stats d;
  parse_root_disk("Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 100 40 60 40% /\n", d);
  EXPECT_EQ(d.disk_total, 102400.0);
  EXPECT_EQ(d.disk_used, 40960.0);
  Stats full;
  // Used blocks (105) exceed the total (100), so the result is capped at the total.
  parse_root_disk("/dev/sda1 100 105 -5 100% /", full);
  EXPECT_EQ(full.disk_used, full.disk_total);
  Stats other;
  parse_root_disk("/dev/sdb 100 40 60 40% /home", other);
  EXPECT_FALSE(other.disk_total);

  Stats n;
  // Loopback is left out of the sums: 1000 + 5 received and 2000 + 7 sent.
  parse_network("Inter-|   Receive\n face |bytes packets\n    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
                "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n wlan0: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n",
                n);
  EXPECT_EQ(n.net_rx, 1005.0);
  EXPECT_EQ(n.net_tx, 2007.0);
  Stats lo;
  // With loopback alone the counters stay unset, which differs from a reading of zero.
  parse_network("lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0", lo);
  EXPECT_FALSE(lo.net_rx);
  EXPECT_FALSE(lo.net_tx);
  Stats m;
  // Columns are counted from the end of the line; the sent bytes are the second token from the
  // end.
  parse_network("en0 1500 <Link#4> a:b:c 12 0 3000 9 0 4000 0", m);
  EXPECT_EQ(m.net_rx, 3000.0);  // the fifth token from the end
  EXPECT_EQ(m.net_tx, 4000.0);
}

TEST(MachineStats, ProgramsAndHomeFolders) {
  // A path and a bare name merge into one program: (100 + 50) * 1024 = 153600 bytes in two
  // processes. A leading dash and a trailing colon are stripped, and zero or unreadable sizes are
  // dropped.
  auto p = parse_programs("100 /usr/sbin/nginx\n50 nginx\n30 -bash\n20 sshd:\n0 zero\nx bad\n");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(json::write(p[0]), R"({"name":"nginx","bytes":153600.0,"processes":2})");
  EXPECT_EQ(p[1].name, "bash");
  EXPECT_EQ(p[2].name, "sshd");
  // Equal sizes fall back to name order before the cut at five, so f and g drop out.
  auto seven = parse_programs("1 g\n1 f\n1 e\n1 d\n1 c\n1 b\n1 a\n");
  ASSERT_EQ(seven.size(), 5u);
  EXPECT_EQ(seven.front().name, "a");
  EXPECT_EQ(seven.back().name, "e");

  // The total line for "." and a name without "./" are skipped.
  auto h = parse_home_folders("10\t./Documents\n30\t./src\n99\t.\n5 Music\n");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].path, "~/src");
  EXPECT_EQ(h[0].bytes, 30720.0);
  EXPECT_EQ(h[1].path, "~/Documents");
}

TEST(MachineStats, Records) {
  // Optional fields may be missing on reading and are written as null, but both lists must be
  // present.
  auto ok = json::read<Stats>(R"({"programs":[],"failed":[]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::write(*ok),
            R"({"cpu":null,"load":null,"mem_used":null,"mem_total":null,"swap_used":null,"mem_compressed":null,"programs":[],"desktop_memory":null,"disk_used":null,"disk_total":null,"net_rx":null,"net_tx":null,"nixos":null,"failed":[],"services_error":null})");
  // The column is that of the number's last character.
  EXPECT_EQ(json::read<Program>(R"({"name":"a","bytes":1,"processes":2.5})").error().message,
            "invalid type: floating point `2.5`, expected u32 at line 1 column 37");
  EXPECT_EQ(json::read<Program>(R"({"name":"a","bytes":1,"processes":-1})").error().message,
            "invalid value: integer `-1`, expected u32 at line 1 column 36");
  EXPECT_EQ(json::read<Stats>(R"({"programs":[]})").error().message, "missing field `failed` at line 1 column 15");
  // A record also reads from an array by position, which must then hold every field.
  EXPECT_EQ(json::read<HomeFolder>(R"(["~/a"])").error().message,
            "invalid length 1, expected struct HomeFolder with 2 elements at line 1 column 7");
}

}  // namespace
}  // namespace olva::core::pane::protocol
