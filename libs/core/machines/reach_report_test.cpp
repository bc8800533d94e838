/*
 * Checks the parser against fixed Linux and macOS samples, the root disk rules at their edges, and
 * one live run of the script. The samples are whole probe outputs, so they also pin how sections
 * begin and end.
 */
#include "core/machines/reach_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace olva::core::machines {
namespace {

// The sample holds lines that must not count: ID_LIKE ahead of ID, an os-release comment that ends
// its section, a second platform name and an unknown section. The "\r" after x86_64 must vanish.
TEST(ReachReport, ReadsLinuxOutput) {
  const char* linux_output =
      "#cpus\n8\n#load\n0.52 0.58 0.59 1/1021 34711\n#mem\nMemTotal:       16303428 kB\nMemFree: 1 kB\n"
      "MemAvailable:   9000000 kB\n#memsize\n#disk\nFilesystem     1024-blocks      Used Available Capacity Mounted on\n"
      "/dev/sda1 1000 600 300 67% /\n#kernel\nLinux\n#distro\nNAME=\"Ubuntu\"\n"
      "ID_LIKE=debian\nID=\"ubuntu\"\n# a comment of os-release\nwhat follows is no section's\n#arch\nx86_64\r\n#platform\nlima\nqemu\n#nix\nyes\n";
  ReachReport want;
  want.cpus = 8;
  want.load = 0.52;
  want.mem_total_kib = 16303428;
  want.mem_available_kib = 9000000;
  want.disk_total_kib = 1000;
  // Total less available, 1000 - 300, not the 600 of df's used column; hence 70 percent and not
  // 67.
  want.disk_used_kib = 700;
  want.disk_percent = 70;
  want.kernel = "Linux";
  want.distro = "ubuntu";
  want.arch = "x86_64";
  want.platform = "lima";
  auto got = parse_reach_report(linux_output);
  EXPECT_EQ(got.cpus, want.cpus);
  EXPECT_EQ(got.load, want.load);
  EXPECT_EQ(got.mem_total_kib, want.mem_total_kib);
  EXPECT_EQ(got.mem_available_kib, want.mem_available_kib);
  EXPECT_EQ(got.disk_total_kib, want.disk_total_kib);
  EXPECT_EQ(got.disk_used_kib, want.disk_used_kib);
  EXPECT_EQ(got.disk_percent, want.disk_percent);
  EXPECT_EQ(got.kernel, want.kernel);
  EXPECT_EQ(got.distro, want.distro);
  EXPECT_EQ(got.arch, want.arch);
  EXPECT_EQ(got.platform, want.platform);
  EXPECT_EQ(parse_reach_report(""), ReachReport{});
  // A comment line of os-release is a header of no section.
  EXPECT_FALSE(parse_reach_report("#distro\n# comment\nID=debian\n").distro);
  EXPECT_EQ(parse_reach_report("#distro\nID=''\nID='debian'\n").distro, "debian");
}

TEST(ReachReport, ReadsMacOutput) {
  // The empty #mem section leaves the total to #memsize: 17179869184 / 1024 = 16777216.
  auto report = parse_reach_report("#cpus\n10\n#load\n{ 2.31 2.07 1.95 }\n#mem\n#memsize\n17179869184\n#kernel\nDarwin\n");
  EXPECT_EQ(report.cpus, 10u);
  EXPECT_EQ(report.load, 2.31);
  EXPECT_EQ(report.mem_total_kib, 16777216u);
  EXPECT_FALSE(report.mem_available_kib);
  // /proc/meminfo comes first where both run.
  EXPECT_EQ(parse_reach_report("#mem\nMemTotal: 4 kB\n#memsize\n8192\n").mem_total_kib, 4u);
  // The first line fails on its trailing x, so the second one is read.
  EXPECT_EQ(parse_reach_report("#cpus\n+4x\n+4\n").cpus, 4u);
}

TEST(ReachReport, RootDiskLines) {
  using Disk = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(parse_df_root("/dev/sda1 1000 600 300 67% /"), (Disk{{1000, 700}}));
  // Available is one more than the total.
  EXPECT_EQ(parse_df_root("/dev/sda1 1000 600 1001 67% /"), Disk{});
  // Negative available counts as none free.
  EXPECT_EQ(parse_df_root("/dev/sda1 1000 1100 -100 110% /"), (Disk{{1000, 1000}}));
  EXPECT_EQ(parse_df_root("1000 600 300 67% /"), Disk{});          // no file system name
  EXPECT_EQ(parse_df_root("/dev/sda1 1000 600 300 % /"), Disk{});  // a bare percent sign
  EXPECT_EQ(parse_df_root("/dev/sda1 1000 600 300 +% /"), Disk{});
  EXPECT_EQ(parse_df_root("/dev/sda1 0 0 0 0% /"), Disk{});
  // The /home line is passed over, and a plus sign before the capacity is accepted.
  EXPECT_EQ(parse_df_root("/dev/sdb 10 5 5 50% /home\n/dev/sda1 1000 600 300 +67% /"), (Disk{{1000, 700}}));
  EXPECT_EQ(disk_use_percent(1, 3), 34);
  // The product with 100 does not fit 64 bits.
  EXPECT_EQ(disk_use_percent(UINT64_MAX, UINT64_MAX), 100);
}

// Needs a POSIX shell and, by the kernel it expects, a Linux host.
TEST(ReachReport, TheScriptRunsHereAndReadsBack) {
  std::string script = reach_probe_script();
  // The parentheses run the script in a subshell, so the echo after it reports the script's own
  // exit status as the last line.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("(" + script + "); echo status=$?").c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string output;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe.get())) output.append(buf, n);
  EXPECT_TRUE(output.ends_with("status=0\n")) << output;
  auto report = parse_reach_report(output);
  EXPECT_GE(report.cpus.value_or(0), 1u);
  EXPECT_EQ(report.kernel, "Linux");
  EXPECT_TRUE(report.mem_total_kib && report.disk_total_kib && report.arch) << output;
}

}  // namespace
}  // namespace olva::core::machines
