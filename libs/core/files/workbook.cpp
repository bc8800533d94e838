// Workbook previews: the sheets of an xlsx/xlsm file (a zip of XML parts) as text cells.
#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>

#include "base/text.h"
#include "core/files/file_preview.h"

namespace olva::core::files {

using pane::protocol::WorkbookSheet;
namespace file_body = pane::protocol::file_body;

namespace {

// Entries of the sheet list beyond this are dropped and mark the workbook truncated; sheets that
// could not be read count too.
constexpr std::size_t kMaxSheets = 20;
// Rows and columns are counted from the sheet's origin, not from A1, so a table that starts at row
// 1000 still shows its first 500 rows.
constexpr std::size_t kMaxRows = 500;
constexpr std::size_t kMaxColumns = 100;
constexpr std::size_t kCellBytes = 8192;
// Bytes of cell text for the whole workbook, counted after each cell is cut; the empty cells that
// fill gaps cost nothing.
constexpr std::size_t kBudget = 2 * 1024 * 1024;
// A part that inflates beyond this is not read (a small file may hold a huge part).
constexpr std::size_t kMaxPart = 64 * 1024 * 1024;
constexpr std::string_view kSheetError = "This sheet could not be read. Its data may be damaged or unsupported.";

// The zip's parts by name (only those asked for), or none when it is no zip.
std::optional<std::map<std::string, std::string>> read_parts(std::string_view bytes, bool (*wanted)(std::string_view)) {
  // The deleter frees the reader on each return path.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return std::nullopt;
  std::map<std::string, std::string> parts;
  archive_entry* e;
  // Anything but ARCHIVE_OK ends the loop, the end of the zip and a damaged header alike, so parts
  // read before the damage are still returned.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (!wanted(name)) continue;
    std::string data;
    char buf[65536];
    la_ssize_t n;
    bool ok = true;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      // Tested before the append, so data never grows past kMaxPart, whatever size the entry
      // claims.
      if (data.size() + static_cast<std::size_t>(n) > kMaxPart) {
        ok = false;
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    // A negative count is a read error: the part is dropped whole, so that no half of it is parsed
    // as if complete.
    if (n < 0) ok = false;
    // Where the zip repeats a name, the first readable copy stays, since emplace does not
    // overwrite.
    if (ok) parts.emplace(std::move(name), std::move(data));
  }
  return parts;
}

// Sheets are taken by folder, as their exact names are known only once the relationships are read.
// A sheet whose target lies elsewhere is not found later and gets the error text.
bool wanted_part(std::string_view name) {
  return name == "xl/workbook.xml" || name == "xl/_rels/workbook.xml.rels" || name == "xl/sharedStrings.xml" ||
         name.starts_with("xl/worksheets/");
}

// Decodes the five named XML entities and numeric references to UTF-8: "&#x41;" gives "A". At an
// unknown or invalid reference only the '&' is copied and the scan goes on behind it, so "&foo;"
// stays as written.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    std::uint32_t cp = 0;
    if (ent == "amp") cp = '&';
    else if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x';
      for (char c : ent.substr(hex ? 2 : 1)) {
        int d = hex ? base::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        // Tested before each digit is added, so cp is at most 0x10FFFF when multiplied and cannot
        // overflow 32 bits however long the reference is.
        if (d < 0 || cp > 0x10FFFF) {
          cp = 0;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
    }
    // Zero doubles as "nothing recognized"; surrogates are refused because they have no valid
    // UTF-8 form.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += s[i];
      continue;
    }
    base::append_utf8(out, static_cast<char32_t>(cp));
    // Lands on the semicolon; the loop's own step then passes it.
    i = semi;
  }
  return out;
}

// One element start tag at a time: <name attr="v" ...>; `text` is what follows up to the next tag.
struct Tag {
  // Without its namespace prefix: <x:row> gives "row".
  std::string_view name;
  // Raw text from the first whitespace after the name on; attr() finds and decodes single values
  // in it.
  std::string_view attrs;
  bool closing = false;
  // Closed in itself, as <v/>: no closing tag will follow, so a reader must finish the element
  // here.
  bool empty = false;
};

// A forward-only reader that copies nothing and builds no tree: callers keep their own flags for
// the element they are in.
class Scanner {
 public:
  explicit Scanner(std::string_view xml) : xml_(xml) {}
  // Leaves pos_ just behind the tag's '>', where text() begins. False means no further complete
  // tag, whether the XML ended or was cut off.
  bool next(Tag& t) {
    for (;;) {
      std::size_t lt = xml_.find('<', pos_);
      if (lt == std::string_view::npos) return false;
      std::size_t gt = xml_.find('>', lt);
      if (gt == std::string_view::npos) return false;
      std::string_view body = xml_.substr(lt + 1, gt - lt - 1);
      pos_ = gt + 1;
      if (body.empty() || body[0] == '?' || body[0] == '!') continue;
      t = Tag{};
      if (body[0] == '/') {
        t.closing = true;
        body.remove_prefix(1);
      }
      // The slash goes before the name is split off; otherwise <v/> would be named "v/".
      if (!body.empty() && body.back() == '/') {
        t.empty = true;
        body.remove_suffix(1);
      }
      std::size_t sp = body.find_first_of(" \t\r\n");
      t.name = body.substr(0, sp);
      if (std::size_t colon = t.name.find(':'); colon != std::string_view::npos) t.name.remove_prefix(colon + 1);
      t.attrs = sp == std::string_view::npos ? std::string_view() : body.substr(sp);
      return true;
    }
  }
  // The character data up to the next tag.
  std::string_view text() const {
    // Only looks ahead: pos_ stays, and the following next() passes over the same characters on
    // its way to '<'.
    std::size_t lt = xml_.find('<', pos_);
    return xml_.substr(pos_, (lt == std::string_view::npos ? xml_.size() : lt) - pos_);
  }

 private:
  std::string_view xml_;
  std::size_t pos_ = 0;
};

// The decoded value of an attribute in either kind of quote. A hit counts only at the start of a
// name and right before '=': asked for "t" in ` style="1" t="s"`, it passes the t inside "style"
// and returns "s".
std::optional<std::string> attr(std::string_view attrs, std::string_view name) {
  std::size_t at = 0;
  while ((at = attrs.find(name, at)) != std::string_view::npos) {
    bool starts = at == 0 || attrs[at - 1] == ' ' || attrs[at - 1] == '\t' || attrs[at - 1] == '\n' || attrs[at - 1] == ':';
    std::size_t eq = at + name.size();
    if (starts && eq + 1 < attrs.size() && attrs[eq] == '=' && (attrs[eq + 1] == '"' || attrs[eq + 1] == '\'')) {
      char q = attrs[eq + 1];
      std::size_t end = attrs.find(q, eq + 2);
      if (end == std::string_view::npos) return std::nullopt;
      // Only the unprefixed name, or the relationship id's r: prefix, counts.
      if (at > 0 && attrs[at - 1] == ':' && name != "id") {
        // Goes on from the closing quote, past the refused attribute's value.
        at = end;
        continue;
      }
      return unescape(attrs.substr(eq + 2, end - eq - 2));
    }
    at += name.size();
  }
  return std::nullopt;
}

// "C5" -> row 4, column 2.
bool cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  // Column letters are base 26 with digits 1 to 26 and no zero: "AA" is 1 * 26 + 1 = 27, so column
  // 26 counted from 0.
  std::uint64_t c = 0, r = 0;
  std::size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])))
    c = c * 26 + static_cast<std::uint64_t>(std::toupper(ref[i++]) - 'A' + 1);
  std::size_t digits = i;
  while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) r = r * 10 + static_cast<std::uint64_t>(ref[i++] - '0');
  // Refuses "C", "5", "C0" and "C5x" alike; a row of 0 would wrap in the subtraction below. On
  // failure row and col keep their old values.
  if (c == 0 || r == 0 || i != ref.size() || i == digits || c > 1u << 20 || r > 1u << 24) return false;
  row = static_cast<std::uint32_t>(r - 1);
  col = static_cast<std::uint32_t>(c - 1);
  return true;
}

// One text per <si>, in file order, because cells refer to them by index. Even an empty <si/> adds
// an entry, or every later index would shift. Formatted text comes as several <t> runs, joined in
// cur.
std::vector<std::string> shared_strings(std::string_view xml) {
  std::vector<std::string> out;
  Scanner s(xml);
  Tag t;
  bool in_si = false, in_rph = false;
  std::string cur;
  while (s.next(t)) {
    if (t.name == "si") {
      // A moved-from string has no defined content, so cur is cleared before the next item appends
      // to it.
      if (t.closing) out.push_back(std::move(cur)), cur.clear(), in_si = false;
      else if (t.empty) out.emplace_back();
      else in_si = true;
    } else if (t.name == "rPh") {
      in_rph = !t.closing && !t.empty;  // phonetic runs are not part of the text
    } else if (t.name == "t" && !t.closing && !t.empty && in_si && !in_rph) {
      cur += unescape(s.text());
    }
  }
  return out;
}

// One object is passed by reference through all read_sheet calls, so early sheets use up what
// later ones may take.
struct Budget {
  std::size_t left = kBudget;
  // Once set, read_sheet places no more cells and build_workbook opens no more sheets.
  bool spent = false;
};

// Cuts text at a character boundary to at most n bytes.
bool cut(std::string& text, std::size_t n) {
  if (text.size() <= n) return false;
  // text[end] is the first byte dropped; while it is a UTF-8 continuation byte, the cut would
  // split a character. "é" has two bytes, so cut to 1 it becomes empty.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

// Works in two passes: the scan collects filled cells at their absolute positions, then the second
// loop places them relative to the origin and applies the limits. Without a dimension element the
// origin is known only after the last cell.
WorkbookSheet read_sheet(std::string name, std::string_view xml, const std::vector<std::string>& strings,
                         Budget& budget) {
  WorkbookSheet sheet;
  sheet.name = std::move(name);
  struct Cell {
    std::uint32_t row, col;
    std::string text;
  };
  std::vector<Cell> cells;
  // Top left corner of the shown area: the start of the dimension's ref ("B2:D9" gives row 1,
  // column 1), or else the smallest row and column in use.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> origin;
  Scanner s(xml);
  Tag t;
  std::uint32_t row = 0, col = 0;
  std::string type;
  bool in_cell = false, have_ref = false;
  std::string value, inline_text;
  bool too_many_rows = false;
  while (s.next(t)) {
    if (t.name == "dimension" && !t.closing) {
      if (auto ref = attr(t.attrs, "ref")) {
        // For a single-cell ref such as "A1" find gives npos, and substr keeps it whole.
        std::string first = ref->substr(0, ref->find(':'));
        std::uint32_t r, c;
        if (cell_ref(first, r, c)) origin = {r, c};
      }
    } else if (t.name == "c") {
      if (t.closing || t.empty) {
        if (have_ref) {
          std::string text;
          if (type == "s") {
            std::size_t i = 0;
            // The value must be all digits and index an entry of the table; otherwise the text is
            // empty and the cell is not stored.
            bool ok = !value.empty();
            for (char ch : value) ok = ok && std::isdigit(static_cast<unsigned char>(ch)), i = i * 10 + static_cast<std::size_t>(ch - '0');
            text = ok && i < strings.size() ? strings[i] : std::string();
          } else if (type == "b") {
            text = value == "1" ? "TRUE" : "FALSE";
          } else if (type == "inlineStr") {
            text = inline_text;
          } else {
            // Numbers, formula results and error codes show as stored in <v>. Number formats are
            // not applied, so a date shows as its serial number.
            text = value;
          }
          if (!text.empty() || type == "b") cells.push_back({row, col, std::move(text)});
        }
        in_cell = false;
      } else {
        auto ref = attr(t.attrs, "r");
        // A cell without a usable reference is dropped when it closes, as nothing else gives its
        // position.
        have_ref = ref && cell_ref(*ref, row, col);
        type = attr(t.attrs, "t").value_or("n");
        // Cleared so that a cell with no <v> or <t> does not take over the text of the one before.
        value.clear();
        inline_text.clear();
        in_cell = true;
      }
    } else if (in_cell && t.name == "v" && !t.closing && !t.empty) {
      value = unescape(s.text());
    } else if (in_cell && t.name == "t" && !t.closing && !t.empty) {
      inline_text += unescape(s.text());
    }
  }
  if (!origin) {
    if (cells.empty()) return sheet;
    std::uint32_t r0 = cells.front().row, c0 = cells.front().col;
    // Row and column minima are taken apart: cells C1 and A3 give the origin A1, which neither of
    // them fills.
    for (const Cell& c : cells) r0 = std::min(r0, c.row), c0 = std::min(c0, c.col);
    origin = {r0, c0};
  }
  sheet.row_offset = origin->first;
  sheet.column_offset = origin->second;
  for (Cell& c : cells) {
    if (budget.spent) break;
    // The dimension may start behind some cells; they are left out, since the unsigned subtraction
    // below would wrap.
    if (c.row < origin->first || c.col < origin->second) continue;
    std::uint32_t r = c.row - origin->first, k = c.col - origin->second;
    if (r >= kMaxRows) {
      too_many_rows = true;
      continue;
    }
    if (k >= kMaxColumns) {
      sheet.truncated = true;
      continue;
    }
    // The grid grows only as far as stored cells need, with empty strings in the gaps: a lone cell
    // at r = 2, k = 3 makes three rows, the last with four cells.
    if (sheet.rows.size() <= r) sheet.rows.resize(r + 1);
    auto& cells_row = sheet.rows[r];
    if (cells_row.size() <= k) cells_row.resize(k + 1);
    // Never more than the budget has left, so the subtraction below cannot wrap.
    std::size_t allowed = std::min(kCellBytes, budget.left);
    if (cut(c.text, allowed)) sheet.truncated = true;
    budget.left -= c.text.size();
    if (budget.left == 0) budget.spent = true;
    cells_row[k] = std::move(c.text);
  }
  if (too_many_rows) sheet.truncated = true;
  return sheet;
}

}  // namespace

// Relationships and shared strings are read before the sheet list is walked, because each sheet
// needs both: its id leads to a target path, the path to a part. What cannot be read becomes a
// sheet with an error text.
file_body::Workbook build_workbook(std::string_view bytes) {
  file_body::Workbook wb;
  auto parts = read_parts(bytes, wanted_part);
  // Null when the bytes are no zip and when the part is absent or was dropped. The pointers reach
  // into parts, which must stay unchanged while they are used.
  auto find = [&](const std::string& name) -> const std::string* {
    if (!parts) return nullptr;
    auto it = parts->find(name);
    return it == parts->end() ? nullptr : &it->second;
  };
  const std::string* workbook = find("xl/workbook.xml");
  if (!workbook) {
    wb.sheets.push_back(WorkbookSheet{"Sheet1", {}, 0, 0, false, std::string(kSheetError)});
    return wb;
  }
  std::map<std::string, std::string> targets;
  if (const std::string* rels = find("xl/_rels/workbook.xml.rels")) {
    Scanner s(*rels);
    Tag t;
    while (s.next(t))
      if (t.name == "Relationship" && !t.closing)
        if (auto id = attr(t.attrs, "Id"), target = attr(t.attrs, "Target"); id && target) {
          // Targets are relative to xl/ unless they start with a slash: "worksheets/sheet1.xml"
          // and "/xl/worksheets/sheet1.xml" both give "xl/worksheets/sheet1.xml".
          std::string path = target->starts_with("/") ? target->substr(1) : "xl/" + *target;
          targets.emplace(*id, std::move(path));
        }
  }
  std::vector<std::string> strings;
  if (const std::string* ss = find("xl/sharedStrings.xml")) strings = shared_strings(*ss);
  Budget budget;
  Scanner s(*workbook);
  Tag t;
  std::size_t count = 0;
  while (s.next(t)) {
    if (t.name != "sheet" || t.closing) continue;
    if (++count > kMaxSheets) {
      wb.truncated = true;
      break;
    }
    std::string name = attr(t.attrs, "name").value_or("");
    // Matches r:id; sheetId does not fit, as the search is case-sensitive.
    auto rid = attr(t.attrs, "id");
    const std::string* xml = nullptr;
    if (rid)
      if (auto it = targets.find(*rid); it != targets.end()) xml = find(it->second);
    // Comes before the budget test: an unreadable sheet costs nothing, so it is still listed after
    // the budget is spent, until a readable one ends the loop.
    if (!xml) {
      wb.sheets.push_back(WorkbookSheet{std::move(name), {}, 0, 0, false, std::string(kSheetError)});
      continue;
    }
    if (budget.spent) {
      wb.truncated = true;
      break;
    }
    WorkbookSheet sheet = read_sheet(std::move(name), *xml, strings, budget);
    wb.sheets.push_back(std::move(sheet));
    // Marked at once, because this may be the last sheet and the test above would then not run
    // again.
    if (budget.spent) wb.truncated = true;
  }
  return wb;
}

}  // namespace olva::core::files
