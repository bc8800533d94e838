#pragma once
// Reading the published test vectors kept under libs/crypto/testdata: locating a file, zlib and
// gzip streams, and the "key = value" blocks of the CCTV ML-KEM files.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/test_support.h"

namespace olva::crypto::testing {

/// What one run over a suite found: how many vectors it checked and what did not hold. The
/// checkers report faults instead of asserting, so that a test can also show that a changed
/// expected value is noticed.
struct Outcome {
  std::size_t checked = 0;
  std::vector<std::string> faults;
  void fault(const std::string& where, const std::string& what) { faults.push_back(where + ": " + what); }
  void add(Outcome other) {
    checked += other.checked;
    faults.insert(faults.end(), other.faults.begin(), other.faults.end());
  }
};

/// A file of the test data folder, by its path below libs/crypto/testdata.
inline std::filesystem::path testdata(const std::string& relative) {
  return std::filesystem::path(source_dir()) / "libs/crypto/testdata" / relative;
}

inline std::string read_text(const std::filesystem::path& path) {
  const auto bytes = read_bytes(path.string());
  return {bytes.begin(), bytes.end()};
}

/// The inflated bytes of a zlib or gzip stream (zlib's automatic header detection), or nullopt
/// when the stream is damaged or cut short.
inline std::optional<std::vector<std::uint8_t>> inflate_bytes(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    out.resize(std::max<std::size_t>(out.size() * 2, std::size_t{1} << 16));
    const std::size_t before = z.total_out;
    z.next_out = out.data() + before;
    z.avail_out = static_cast<uInt>(out.size() - before);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  out.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

/// A gzip file's inflated text (empty when it cannot be read).
inline std::string gunzip_file(const std::filesystem::path& path) {
  auto bytes = inflate_bytes(read_text(path));
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

/// One block of "name = value" lines; blocks are separated by blank lines.
using Record = std::vector<std::pair<std::string, std::string>>;

inline const std::string* field(const Record& r, std::string_view name) {
  for (const auto& [k, v] : r)
    if (k == name) return &v;
  return nullptr;
}

inline std::vector<Record> parse_records(std::string_view text) {
  std::vector<Record> out;
  Record current;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    const std::size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 3)));
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace olva::crypto::testing
