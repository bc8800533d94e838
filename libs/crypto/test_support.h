#pragma once
// Helpers for the tests of this library: running a peer program under a time limit, private
// temporary folders, hex, and files.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <ostream>
#include <vector>

#include "base/testing/folders.h"
#include "base/testing/temp.h"
#include "base/text.h"
#include "crypto/error.h"

namespace olva::crypto {
/// Failures show the error's text.
inline void PrintTo(const CryptoError& e, std::ostream* os) { *os << crypto_error_message(e); }
}  // namespace olva::crypto

namespace olva::crypto::testing {

/// What a peer program printed (standard output and error together) and its exit status.
struct RunResult {
  int status = -1;
  std::string output;
};

/// Runs a shell command line under `timeout` so that no test can hang on a peer.
inline RunResult run(const std::string& command, int seconds = 60) {
  RunResult r;
  std::string quoted;
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string full = "timeout -k 5 " + std::to_string(seconds) + " sh -c '" + quoted + "' 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string source_dir() { return base::testing::source_folder().string(); }

/// The Node peer script `name` under tests/peers/crypto.
inline std::string peer_script(const std::string& name) { return source_dir() + "/tests/peers/crypto/" + name; }

/// Said of a missing peer program or package. Every peer of these tests is installed by
/// scripts/setup, so a missing one fails its test: a skip would let a run without its peers pass.
inline constexpr std::string_view kInstalledBySetup = " is missing (scripts/setup installs it)";

/// Whether a program is on PATH.
inline bool have_program(const std::string& name) { return run("command -v " + name + " >/dev/null", 10).status == 0; }

using base::testing::TempDir;

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
inline void write_file(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(base::hex_digit(hex[i]) * 16 + base::hex_digit(hex[i + 1])));
  return out;
}

}  // namespace olva::crypto::testing
