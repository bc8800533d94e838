/*
 * Checks the copying of attachments at two levels: the name, quoting and script helpers as plain
 * string functions, then whole uploads through the `ssh` and sshd that the LocalSshd fixture
 * provides. The upload test compares local and remote files by checksum, then goes through
 * refusals made before ssh starts and one made by the remote script.
 */
#include "core/acp/remote_attachments.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/acp/local_sshd_test_support.h"

namespace olva::core::acp {
namespace {

namespace fs = std::filesystem;
namespace proto = pane::protocol;
using namespace testing;

// The tool prints the digest, a space and then the path; cutting at the first space lets files at
// different paths compare equal.
std::string sha256sum(const fs::path& file) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum " + common::quote_shell_argument(file.string())).c_str(), "r")) {
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

proto::Attachment file(std::string name, const fs::path& path) {
  return proto::Attachment{std::move(name), proto::attachment::File{path.string(), std::string("text/plain")}};
}

// The cases cover a label without digits, which stays whole, both slash kinds in one name, and a
// control character of two bytes (C2 85). In the length case 179 + 2 bytes would pass 180, so the
// last character is left out whole.
TEST(RemoteAttachmentName, KeepsOneSafeFileName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[attached #12, notes.txt]", "notes.txt"},
      {"[attached #, notes.txt]", "[attached #, notes.txt]"},
      {"dir/sub\\last.md", "last.md"},
      {"..", "attachment"},
      {"a/..", "attachment"},
      {"", "attachment"},
      {"tab\there\x7f\xc2\x85.txt", "tabhere.txt"},
      {std::string(179, 'a') + "\xc3\xa9", std::string(179, 'a')},
      {"it's \"quoted\"", "it's \"quoted\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(remote_attachment_name(in), out) << in;
  EXPECT_EQ(remote_shell_command("echo 'hi'"), "exec /bin/sh -c 'echo '\\''hi'\\'''");
  const std::string script = remote_upload_script(std::nullopt, "00ff", "x", 3);
  EXPECT_TRUE(script.starts_with("set -eu\numask 077\ncd \"$HOME\"\n[ ! -L .olva-attachments ]\n")) << script;
  EXPECT_TRUE(script.ends_with("printf '%s' \"$PWD/$folder/$name\"")) << script;
  EXPECT_NE(remote_upload_script(std::string("/a'b"), "00ff", "x", 3).find("cd '/a'\\''b'\n"), std::string::npos);
}

TEST_F(LocalSshd, FilesAreCopiedIntoPrivateFoldersOnTheMachine) {
  const fs::path here = dir_.path() / "here";
  // The quote and the space in the folder name make the upload fail if either layer of shell
  // quoting is wrong.
  const fs::path there = dir_.path() / "it's there";
  fs::create_directories(here);
  fs::create_directories(there);
  write_file(here / "a.txt", "");  // an empty file checks 0 against 0
  {
    std::ofstream big(here / "big.bin", std::ios::binary);
    // 300000 bytes exceed four 64 KiB pieces (262144), so the feeder has to loop. As 31 is odd, i
    // * 31 runs through all 256 byte values, zero and newline included.
    for (int i = 0; i < 300000; ++i) big.put(static_cast<char>(i * 31));
  }
  std::vector<proto::Attachment> list = {
      file("[attached #1, it's \"a\".txt]", here / "a.txt"),
      proto::Attachment{"pic", proto::attachment::Image{"AAAA", "image/png"}},
      file("big.bin", here / "big.bin"),
  };
  // The list is passed as a copy, so its entries keep the local paths for the comparisons below.
  auto copied = rt().block_on(copy_attachments_to_remote(list, "olva-test", there.string()));
  ASSERT_TRUE(copied) << copied.error().message;
  ASSERT_EQ(copied->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<proto::attachment::Image>((*copied)[1].content));
  std::vector<fs::path> folders;
  const std::vector<std::pair<std::size_t, std::string>> expected = {{0, "it's \"a\".txt"}, {2, "big.bin"}};
  for (const auto& [i, name] : expected) {
    const auto& f = std::get<proto::attachment::File>((*copied)[i].content);
    EXPECT_EQ((*copied)[i].name, list[i].name);
    EXPECT_EQ(f.mime, "text/plain");
    fs::path copy(f.path);
    EXPECT_EQ(copy.filename().string(), name);
    EXPECT_EQ(copy.parent_path().parent_path(), fs::canonical(there) / ".olva-attachments");
    // 16 random bytes written as hex make 32 characters.
    EXPECT_EQ(copy.parent_path().filename().string().size(), 32u);
    EXPECT_EQ(sha256sum(copy), sha256sum(std::get<proto::attachment::File>(list[i].content).path)) << name;
    // The script's umask 077 turns mkdir's default mode into 0700.
    EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    folders.push_back(copy.parent_path());
  }
  EXPECT_NE(folders[0], folders[1]);

  // Refusals here, and a script that refuses there (a linked copy folder), say what went wrong.
  auto folder = rt().block_on(copy_attachments_to_remote({file("dir", here)}, "olva-test", there.string()));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "dir is not a regular file");
  auto missing = rt().block_on(copy_attachments_to_remote({file("gone", here / "gone")}, "olva-test", there.string()));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos);
  const fs::path linked = dir_.path() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(here, linked / ".olva-attachments");
  auto refused = rt().block_on(copy_attachments_to_remote({file("a", here / "a.txt")}, "olva-test", linked.string()));
  ASSERT_FALSE(refused);
  // The script's link test prints nothing itself, so just the fixed prefix is compared.
  EXPECT_TRUE(refused.error().message.starts_with("Could not upload a to olva-test: ")) << refused.error().message;
  // The two entries are a.txt and big.bin; a third would be a copy folder made through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(here), fs::directory_iterator()), 2) << "nothing was written through the link";
}

}  // namespace
}  // namespace olva::core::acp
