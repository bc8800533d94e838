/*
 * Checks the encrypted file format from both ends. Tables of texts and names pin the header parser
 * and the name check, tar payloads are read back with libarchive, and a file encrypted to a key
 * built from a fixed seed is opened again with that seed. The tests that touch the disk work in a
 * temporary folder and build on their own earlier steps, so the order of statements inside them
 * matters. The last test covers archive names and failure texts instead.
 */
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "core/files/archives.h"
#include "core/files/encrypted_files.h"
#include "crypto/age_keys.h"

namespace olva::core::files {
namespace {

namespace fs = std::filesystem;

// A complete first line: the prefix, the label "Jane", then the full stop and line break that
// close it. Cases append only what follows.
const std::string kFirst = std::string(kEncryptedHeaderPrefix) + "Jane.\n";

// The first key line shows that outer spaces are dropped and that only the first '/' splits,
// giving "org-1" and "vault/2". The second allows an empty label and CRLF line ends. The rest give
// none: a key lacking its organization, its vault or the '/', a key line after the armour has
// begun, a different prefix, no key line, and a label without its closing full stop.
TEST(EncryptedFiles, HeaderNeedsTheFirstLineAndAKeyLineBeforeTheArmour) {
  struct Case {
    std::string text;
    std::optional<EncryptedHeader> want;
  } cases[] = {
      {kFirst + "Olva key:   org-1/vault/2  \n", EncryptedHeader{"Jane", "org-1", "vault/2"}},
      {std::string(kEncryptedHeaderPrefix) + ".\r\nOlva key: o/v\r\n", EncryptedHeader{"", "o", "v"}},
      {kFirst + "Olva key: /v\nOlva key: o/\nOlva key: none\n", std::nullopt},
      {kFirst + "-----BEGIN AGE ENCRYPTED FILE-----\nOlva key: o/v\n", std::nullopt},
      {"This file is encrypted with Olva, elsewhere, for Jane.\nOlva key: o/v\n", std::nullopt},
      {kFirst, std::nullopt},
      {std::string(kEncryptedHeaderPrefix) + "Jane\nOlva key: o/v\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_encrypted_header(c.text);
    // Stops the test on a mismatch, so past the `continue` below both optionals hold a value and
    // can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->label, c.want->label);
    EXPECT_EQ(got->org, c.want->org);
    EXPECT_EQ(got->vault, c.want->vault);
  }
}

TEST(EncryptedFiles, FileNamesThatAreNotPlainNamesAreRefused) {
  // The last name passes its length, 3, because a view built from the bare literal would end at
  // the NUL and become "a", a plain name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"), std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    auto got = check_file_name(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().message.ends_with(" is not the name of a file"));
  }
  EXPECT_TRUE(check_file_name("report.pdf"));
}

/// The one entry of a tar archive: its name, contents, mode and time.
struct Entry {
  std::string name;
  std::string contents;
  unsigned mode = 0;
  std::int64_t mtime = 0;
  // Counts the headers read. A later entry overwrites the other fields, so only this count tells
  // one entry from several.
  int entries = 0;
};
Entry read_tar(std::span<const std::uint8_t> bytes) {
  Entry out;
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(archive_read_open_memory(a.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    ++out.entries;
    out.name = archive_entry_pathname(e);
    out.mode = archive_entry_perm(e);
    out.mtime = archive_entry_mtime(e);
    // Sized from the entry's header, so an empty file reads as an empty string.
    std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    archive_read_data(a.get(), data.data(), data.size());
    out.contents = data;
  }
  return out;
}

TEST(EncryptedFiles, PayloadIsOneTarEntryWithNameModeAndTime) {
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string long_name(150, 'n');
  // The third name has 153 characters, more than the 100-byte name field of a tar header, so it
  // comes back whole only if the archive carries a long-name record. Its 1000 bytes also need
  // padding to reach a block boundary at 1024.
  for (const auto& [name, contents] : {std::pair<std::string, std::string>{"a.txt", "hello"}, {"empty", ""},
                                       {long_name + ".md", std::string(1000, 'x')}}) {
    auto packed = pack_single_file(name, crypto::as_bytes(contents), when, 0644);
    ASSERT_TRUE(packed) << name;
    EXPECT_EQ(packed->size() % 512, 0u);
    auto entry = read_tar(*packed);
    EXPECT_EQ(entry.entries, 1);
    EXPECT_EQ(entry.name, name);
    EXPECT_EQ(entry.contents, contents);
    EXPECT_EQ(entry.mode, 0644u);
    EXPECT_EQ(entry.mtime, 1700000000);
  }
  // Three blocks for an empty file: one header and the two zero blocks that end a tar archive,
  // with no padding to a larger record size.
  EXPECT_EQ(pack_single_file("empty", {}, std::nullopt, 0644)->size(), 3u * 512);
}

TEST(EncryptedFiles, EncryptingToAPostQuantumKeyOpensWithItsIdentity) {
  base::testing::TempDir dir;
  crypto::Key32 seed;
  // A fixed seed keeps the test repeatable; its bytes run 1, 8, 15 up to 218, so none overflows.
  for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto recipient = crypto::age_recipient_from_identity(std::span<const std::uint8_t, 32>(seed.data(), 32));
  ASSERT_TRUE(recipient);
  // Goes through the recipient's text form, so the parser is tested with a real post-quantum key
  // as well.
  auto parsed = parse_file_recipient(crypto::age_recipient_text(*recipient));
  ASSERT_TRUE(parsed);
  EncryptionTarget target{std::move(*parsed), "Members in acme", "org-1", "vault-1"};
  fs::path plain = dir.path() / "plan.md";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // encrypt_file reads it.
  std::ofstream(plain) << "the plan";
  auto sealed = encrypt_file(plain, target);
  ASSERT_TRUE(sealed) << sealed.error().message;
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_TRUE(is_encrypted_file(*sealed));
  auto text = base::read_file(*sealed);
  ASSERT_TRUE(text);
  auto header = parse_encrypted_header(*text);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->label, "Members in acme");
  // The readable lines come before the armour, so the text is cut at the BEGIN line before
  // decoding.
  auto age = crypto::dearmor_age_file(text->substr(text->find("-----BEGIN AGE ENCRYPTED FILE-----")));
  ASSERT_TRUE(age);
  auto payload = crypto::read_age_file(std::span(&seed, 1), *age);
  ASSERT_TRUE(payload);
  auto entry = read_tar(payload->span());
  EXPECT_EQ(entry.name, "plan.md");
  EXPECT_EQ(entry.contents, "the plan");

  // A second encryption of the encrypted file is refused; a link is never followed.
  EXPECT_EQ(encrypt_file(*sealed, target).error().message, sealed->string() + " is already encrypted");
  fs::create_symlink(*sealed, dir.path() / "link");
  // The link leads to an encrypted file, yet the answer is not "already encrypted": the link
  // itself is judged, not its target.
  EXPECT_EQ(encrypt_file(dir.path() / "link", target).error().message, (dir.path() / "link").string() + " is not a file");
  // A file named like one but without the key line is not an encrypted file.
  std::ofstream(dir.path() / "fake.age") << kFirst << "no key here\n";
  EXPECT_FALSE(is_encrypted_file(dir.path() / "fake.age"));
  // The bytes are the same as in the recognised file, so only the upper-case ending can make the
  // difference.
  fs::copy_file(*sealed, dir.path() / "upper.AGE");
  EXPECT_FALSE(is_encrypted_file(dir.path() / "upper.AGE"));
}

TEST(EncryptedFiles, DecryptedFileIsNeverWrittenOverOtherContents) {
  base::testing::TempDir dir;
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
  ASSERT_TRUE(write_decrypted_file(dir.path(), "a.txt", crypto::as_bytes("one"), when));
  EXPECT_EQ(*base::read_file(dir.path() / "a.txt"), "one");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  // Repeating the write with equal bytes succeeds, so a decryption can be run again after its file
  // is already in place.
  EXPECT_TRUE(write_decrypted_file(dir.path(), "a.txt", crypto::as_bytes("one"), std::nullopt));
  EXPECT_EQ(write_decrypted_file(dir.path(), "a.txt", crypto::as_bytes("two"), std::nullopt).error().message,
            "a.txt is already there with different contents, so it stays encrypted");
  EXPECT_EQ(*base::read_file(dir.path() / "a.txt"), "one");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file is left behind
}

// Endings match in any letter case. When nothing is left before the ending the folder is called
// "extracted", still below its parent as in "dir/extracted". Packing appends to the whole name, so
// "notes.TXT" becomes "notes.TXT.tar.gz".
TEST(Archives, NamesAndTheFoldersTheyExtractInto) {
  struct Case {
    std::string_view name;
    ArchiveNaming naming;
    std::optional<std::string_view> want;
  } cases[] = {
      {"Photos.TAR.GZ", ArchiveNaming::extraction_folder, "Photos"},
      {"data.tar", ArchiveNaming::extraction_folder, "data"},
      {"x.tar.lz4", ArchiveNaming::extraction_folder, "x"},
      {"a.tbz2", ArchiveNaming::extraction_folder, "a"},
      {"a.tbz", ArchiveNaming::extraction_folder, "a"},
      {".zip", ArchiveNaming::extraction_folder, "extracted"},
      {"dir/.7z", ArchiveNaming::extraction_folder, "dir/extracted"},
      {"notes.TXT", ArchiveNaming::extraction_folder, std::nullopt},
      {"notes.TXT", ArchiveNaming::tar_gz, "notes.TXT.tar.gz"},
      {"notes", ArchiveNaming::zip, "notes.zip"},
  };
  for (const auto& c : cases) {
    auto got = archive_kind_of(c.name, c.naming);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) EXPECT_EQ(*got, *c.want);
  }
  // The line break that ends the tool's output is dropped from the message.
  EXPECT_EQ(archive_failure_text(base::async::ExitStatus{2, std::nullopt}, "tar: bad thing\n"),
            "Archive operation failed (exit code: 2): tar: bad thing");
}

}  // namespace
}  // namespace olva::core::files
