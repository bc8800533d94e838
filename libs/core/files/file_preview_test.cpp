/*
 * Runs the preview builder against real files in a temporary directory and compares the bodies,
 * mostly as JSON text, so field names and order are checked along with the values. The fixture's
 * helpers write a file, stretch it to a size and preview it with the fixture's root as the pane's
 * root. Archives and workbooks are made by running tar and Python, so those tests need these
 * programs, and openpyxl, on the machine. The last test leaves the disk alone and checks how a
 * preview record is read from JSON.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/record.h"
#include "base/testing/temp.h"
#include "core/files/file_preview.h"

namespace olva::core::files {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace pane::protocol;

class FilePreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(root_); }

  // The stream is a temporary that is destroyed at the end of its statement, so the bytes are
  // flushed and the file closed before the path is returned. Binary mode keeps "\r\n" as given.
  fs::path write(const std::string& name, std::string_view bytes) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // resize_file fills the added part with zero bytes, so a stretched file holds its head followed
  // by NULs. SizeLimitsAndDeferral relies on that for its last result.
  fs::path sized(const std::string& name, std::string_view head, std::uint64_t size) {
    fs::path p = write(name, head);
    fs::resize_file(p, size);
    return p;
  }
  // A failed build is recorded as a test failure, and an empty record is returned so that the
  // caller can go on without dereferencing an error.
  FilePreview preview(const fs::path& p, bool full = false) {
    auto r = build_file_preview(p, p.filename().string(), root_, full);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : FilePreview{};
  }
  std::string body(const fs::path& p, bool full = false) { return json::write(preview(p, full).body); }
  static int run(const std::string& command) { return std::system(command.c_str()); }

  // Must stay declared before root_, whose initializer calls temp_.path(); members are initialized
  // in declaration order.
  base::testing::TempDir temp_{"olva-preview"};
  fs::path root_ = temp_.path() / "root";  // beside it, room for files outside the root
};

// The length is given because the literal contains NULs: 8 bytes of signature, 4 of chunk length
// and 4 of chunk name make 16.
constexpr std::string_view kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The delimiter cases cover both outcomes of the guess: semi.csv has more semicolons than commas
// in its first line, while comma.csv has one of each and stays with the comma. The "x;y" cell
// shows a delimiter kept inside quotes. latin.txt has no NUL but ends in a lone 0xE9, which is not
// UTF-8.
TEST_F(FilePreviewTest, BodiesByKind) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"notes.md", "# Hi\n", R"({"kind":"markdown","text":"# Hi\n"})"},
      {"empty.md", "", R"({"kind":"markdown","text":""})"},
      {"page.html", "<p>x</p>", R"({"kind":"html","text":"<p>x</p>"})"},
      {"a.txt", "caf\xc3\xa9", "{\"kind\":\"text\",\"text\":\"caf\xc3\xa9\"}"},
      {"blob.bin", std::string("a\0b", 3), R"({"kind":"unavailable","reason":"binary files do not have a text preview"})"},
      {"latin.txt", "caf\xe9", R"({"kind":"unavailable","reason":"binary files do not have a text preview"})"},
      {"semi.csv", "a;b;c\n1;\"x;y\";3\n", R"({"kind":"table","text":"a;b;c\n1;\"x;y\";3\n","rows":[["a","b","c"],["1","x;y","3"]],"truncated":false})"},
      {"comma.csv", "a,b;c\n\"q\"\"t\",2\r\n", R"({"kind":"table","text":"a,b;c\n\"q\"\"t\",2\r\n","rows":[["a","b;c"],["q\"t","2"]],"truncated":false})"},
      {"t.tsv", "a,b\tc", R"({"kind":"table","text":"a,b\tc","rows":[["a,b","c"]],"truncated":false})"},
      {"slides.key", "x", R"({"kind":"unavailable","reason":"Presentation preview is not available yet. Export as PDF to read the slides here."})"},
      {"movie.mkv", "x", R"({"kind":"unavailable","reason":"This video container cannot be previewed here. Convert it to MP4 or WebM to try playback."})"},
      {"doc.pages", "x", R"({"kind":"unavailable","reason":"Word processing preview is not available yet. Export as PDF or plain text to read it here."})"},
      {"sheet.numbers", "x", R"({"kind":"unavailable","reason":"Spreadsheet preview is not available yet. Export a sheet as CSV or TSV to view it as a table."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(write(c.name, c.bytes)), c.body) << c.name;

  // Media inside the root is fetched by the client, named by a revision of the file.
  FilePreview img = preview(write("pic.dat", kPng));
  ASSERT_TRUE(std::holds_alternative<file_body::Fetch>(img.body));
  const auto& fetch = std::get<file_body::Fetch>(img.body);
  EXPECT_EQ(fetch.mime, "image/png");
  EXPECT_TRUE(std::holds_alternative<media::Image>(fetch.media));
  EXPECT_EQ(std::count(fetch.revision.begin(), fetch.revision.end(), ':'), 2);
  EXPECT_EQ(img.size, kPng.size());
  EXPECT_EQ(img.external_target, std::nullopt);
  // "PK" and "ID3" match no signature, so in these two cases the extension alone decides.
  EXPECT_EQ(json::write(std::get<file_body::Fetch>(preview(write("w.docx", "PK")).body).media), R"({"office":{"format":"docx"}})");
  EXPECT_EQ(json::write(std::get<file_body::Fetch>(preview(write("s.mp3", "ID3")).body).media), R"("audio")");
}

// The link lies inside the root but its target does not, so the builder embeds the bytes instead
// of answering with a Fetch. The 16 bytes of kPng become 24 base64 characters, the last two being
// padding.
TEST_F(FilePreviewTest, FilesOutsideTheRootAreEmbedded) {
  fs::path outside = temp_.path() / "outside.png";
  std::ofstream(outside, std::ios::binary) << kPng;
  fs::create_symlink(outside, root_ / "link.png");
  FilePreview p = preview(root_ / "link.png");
  EXPECT_EQ(p.external_target, fs::canonical(outside).string());
  EXPECT_EQ(json::write(p.body), R"({"kind":"image","mime":"image/png","data":"iVBORw0KGgoAAAANSUhEUg=="})");
}

// The first two files pass their limits of 1 and 32 MiB and are refused although nobody asked for
// the full preview. At 6 MiB the csv is under its limit but over the 5 MiB deferral mark. Asked
// for in full, it is read, and the zero bytes after its "a" make it binary.
TEST_F(FilePreviewTest, SizeLimitsAndDeferral) {
  EXPECT_EQ(body(sized("big.log", "x", 2 * 1024 * 1024)), R"({"kind":"unavailable","reason":"larger than the 1 MB preview limit"})");
  EXPECT_EQ(body(sized("big.csv", "a", 33 * 1024 * 1024)), R"({"kind":"unavailable","reason":"larger than the 32 MB preview limit"})");
  // A 6 MiB image waits to be asked for; the full preview fetches it.
  fs::path img = sized("big.png", kPng, 6 * 1024 * 1024);
  EXPECT_EQ(body(img), R"({"kind":"deferred"})");
  EXPECT_EQ(std::get<file_body::Fetch>(preview(img, true).body).mime, "image/png");
  fs::path csv = sized("six.csv", "a", 6 * 1024 * 1024);
  EXPECT_EQ(body(csv), R"({"kind":"deferred"})");
  EXPECT_EQ(body(csv, true), R"({"kind":"unavailable","reason":"binary files do not have a text preview"})");
}

// 501 short lines lose one row, and 101 cells in a line lose one cell; each case sets `truncated`
// while the text itself stays whole. A trailing line end must not count as a further row.
TEST_F(FilePreviewTest, TablesKeepFiveHundredRowsOfAHundredCells) {
  std::string text;
  for (int i = 0; i < 501; ++i) text += std::to_string(i) + ",x\n";
  auto t = build_table(text, false);
  EXPECT_EQ(t.rows.size(), 500u);
  EXPECT_TRUE(t.truncated);
  EXPECT_EQ(t.text, text);
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += (i ? "," : "") + std::to_string(i);
  auto w = build_table(wide, false);
  ASSERT_EQ(w.rows.size(), 1u);
  EXPECT_EQ(w.rows[0].size(), 100u);
  EXPECT_TRUE(w.truncated);
  EXPECT_FALSE(build_table("a,b\n", false).truncated);
  EXPECT_TRUE(build_table("", false).rows.empty());
}

TEST_F(FilePreviewTest, ArchivesMadeByTarAndZipAskToBeExtracted) {
  write("in.txt", "hello");
  // The shell changes into the root first, so the archives land beside in.txt. An assertion is
  // used because the previews below need the three files to exist.
  ASSERT_EQ(run("cd '" + root_.string() + "' && tar czf a.tgz in.txt && tar cf a.tar in.txt && python3 -c \"import zipfile; zipfile.ZipFile('a.zip','w').write('in.txt')\""), 0);
  for (std::string_view name : {"a.tgz", "a.tar", "a.zip"})
    EXPECT_EQ(body(root_ / name), R"({"kind":"unavailable","reason":"Extract this archive to browse its files."})") << name;
}

TEST_F(FilePreviewTest, WorkbookTextsDecodeCharacterReferences) {
  // openpyxl writes plain UTF-8, so the cell's text is rewritten with references afterwards.
  std::string script = R"(
import openpyxl, sys, zipfile
wb = openpyxl.Workbook()
wb.active['A1'] = 'MARK'
wb.save(sys.argv[1] + '.tmp')
zin = zipfile.ZipFile(sys.argv[1] + '.tmp')
zout = zipfile.ZipFile(sys.argv[1], 'w')
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename.startswith('xl/'):
        data = data.replace(b'MARK', b'&#233;&#x20ac;&#X41;&#x1F600;&#xD800;&#65;&#x110000;&amp;')
    zout.writestr(item, data)
zout.close()
)";
  // The script swaps the placeholder in the parts under xl/, so it does not matter which of them
  // holds the cell's text. Decimal 233 and 65 become é and A, hex 20ac and 1F600 become the euro
  // sign and an emoji, and &amp; becomes a plain ampersand.
  fs::path py = write("refs.py", script);
  ASSERT_EQ(run("/usr/bin/python3 '" + py.string() + "' '" + (root_ / "refs.xlsx").string() + "'"), 0);
  FilePreview p = preview(root_ / "refs.xlsx");
  ASSERT_TRUE(std::holds_alternative<file_body::Workbook>(p.body)) << json::write(p.body);
  const auto& wb = std::get<file_body::Workbook>(p.body);
  ASSERT_EQ(wb.sheets.size(), 1u);
  ASSERT_EQ(wb.sheets[0].rows.size(), 1u);
  // Lower-case "x" only marks hex; a surrogate or a value past U+10FFFF is left as written.
  EXPECT_EQ(wb.sheets[0].rows[0], (std::vector<std::string>{"\u00e9\u20ac&#X41;\U0001F600&#xD800;A&#x110000;&"}));
}

TEST_F(FilePreviewTest, WorkbooksFromOpenpyxl) {
  std::string script = R"(
import openpyxl, sys
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Data'
ws['C5'] = 'name & <co>'
ws['D5'] = 2.5
ws['E5'] = True
ws['C6'] = 'caf\u00e9'
ws['E7'] = 'end'
wide = wb.create_sheet('Wide')
for c in range(1, 103):
    wide.cell(row=1, column=c, value=c)
long = wb.create_sheet('Long')
for r in range(1, 503):
    long.cell(row=r, column=1, value='r%d' % r)
wb.save(sys.argv[1])
many = openpyxl.Workbook()
many.active['A1'] = 'x' * 9000
for i in range(21):
    many.create_sheet('S%d' % i)
many.save(sys.argv[2])
)";
  fs::path py = write("make.py", script);
  ASSERT_EQ(run("/usr/bin/python3 '" + py.string() + "' '" + (root_ / "book.xlsx").string() + "' '" +
                (root_ / "many.xlsx").string() + "'"),
            0);
  FilePreview p = preview(root_ / "book.xlsx");
  ASSERT_TRUE(std::holds_alternative<file_body::Workbook>(p.body)) << json::write(p.body);
  const auto& wb = std::get<file_body::Workbook>(p.body);
  EXPECT_FALSE(wb.truncated);
  ASSERT_EQ(wb.sheets.size(), 3u);
  const WorkbookSheet& data = wb.sheets[0];
  EXPECT_EQ(data.name, "Data");
  // The offsets count what lies before the first used cell: data starts at C5, so 4 rows and 2
  // columns are skipped. Rows keep leading blanks but not trailing ones: C6 alone gives one cell,
  // E7 gives two empty cells before "end".
  EXPECT_EQ(data.row_offset, 4u);
  EXPECT_EQ(data.column_offset, 2u);
  ASSERT_EQ(data.rows.size(), 3u);
  EXPECT_EQ(data.rows[0], (std::vector<std::string>{"name & <co>", "2.5", "TRUE"}));
  EXPECT_EQ(data.rows[1], (std::vector<std::string>{"caf\xc3\xa9"}));
  EXPECT_EQ(data.rows[2], (std::vector<std::string>{"", "", "end"}));
  EXPECT_FALSE(data.truncated);
  // 102 columns are cut to 100 and 502 rows to 500. These cuts mark the sheet, while the
  // workbook's own flag, checked above, stays false.
  EXPECT_EQ(wb.sheets[1].rows[0].size(), 100u);
  EXPECT_TRUE(wb.sheets[1].truncated);
  EXPECT_EQ(wb.sheets[2].rows.size(), 500u);
  EXPECT_TRUE(wb.sheets[2].truncated);

  auto many = std::get<file_body::Workbook>(preview(root_ / "many.xlsx").body);
  // The default sheet and 21 added ones make 22, of which 20 are kept, and that marks the
  // workbook. The cell of 9000 characters is cut to 8192 and marks its sheet.
  EXPECT_EQ(many.sheets.size(), 20u);
  EXPECT_TRUE(many.truncated);
  EXPECT_EQ(many.sheets[0].rows[0][0].size(), 8192u);
  EXPECT_TRUE(many.sheets[0].truncated);

  // A damaged workbook still previews, as a sheet that says so.
  auto broken = std::get<file_body::Workbook>(preview(write("broken.xlsx", "PK\3\4 not really")).body);
  ASSERT_EQ(broken.sheets.size(), 1u);
  EXPECT_EQ(broken.sheets[0].error, "This sheet could not be read. Its data may be damaged or unsupported.");
}

// A flock belongs to one opening of the file, so the builder's own open conflicts with this one
// even within the same process. Closing fd drops the lock, after which the same call succeeds. A
// missing file is an error, not an "unavailable" body.
TEST_F(FilePreviewTest, AFileLockedByAWriterIsNotRead) {
  fs::path p = write("busy.txt", "x");
  int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto r = build_file_preview(p, "busy.txt", root_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "busy.txt could not be read while another program is using it");
  ::close(fd);
  EXPECT_TRUE(build_file_preview(p, "busy.txt", root_, false));
  EXPECT_FALSE(build_file_preview(root_ / "missing.txt", "missing.txt", root_, false));
}

// A case that parses is written out again, which shows absent optional fields coming back as null;
// one that fails is compared by its message. The columns point at where the fault becomes known:
// 75 is the brace that closes the body without `truncated`, and 52 is the end of the string "zip".
TEST(FilePreviewRecord, ReadsAndRefuses) {
  struct Case {
    std::string_view text, result;
  } cases[] = {
      {R"({"path":"a","name":"a","size":1,"body":{"kind":"pdf","data":""}})",
       R"({"path":"a","name":"a","external_target":null,"size":1,"body":{"kind":"pdf","data":"","notice":null}})"},
      {R"({"path":"a","name":"a","size":1,"body":{"kind":"table","text":"","rows":[]}})", "missing field `truncated` at line 1 column 75"},
      {R"({"path":"a","name":"a","size":1,"body":{"kind":"zip"}})",
       "unknown variant `zip`, expected one of `markdown`, `html`, `text`, `image`, `pdf`, `office`, `audio`, `video`, `fetch`, `table`, `unavailable`, `deferred`, `workbook` at line 1 column 52"},
      {R"({"path":"a","name":"a","size":1,"body":{"kind":"fetch","media":{"office":{"format":"xlsx"}},"mime":"m","revision":"r"}})",
       "unknown variant `xlsx`, expected `docx` or `pptx` at line 1 column 89"},
  };
  for (const auto& c : cases) {
    auto r = json::read<FilePreview>(c.text);
    EXPECT_EQ(r ? json::write(*r) : r.error().message, c.result) << c.text;
  }
}

}  // namespace
}  // namespace olva::core::files
