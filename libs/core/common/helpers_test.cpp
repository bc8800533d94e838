// The small shared helpers: storage locks, verification checks, history entry readers,
// vocabularies and error texts.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/testing/temp.h"
#include "core/common/errors.h"
#include "core/common/flow_texts.h"
#include "core/common/history_entry.h"
#include "core/common/storage.h"
#include "core/common/verification_check.h"
#include "core/common/vocabularies.h"

namespace olva::core::common {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

TEST(Storage, LockFilesEnvironmentAndTexts) {
  base::testing::TempDir temp("olva-storage");
  const fs::path& dir = temp.path();
  // An extension is replaced rather than extended, so machines.json locks through machines.lock; a
  // name without one gains ".lock".
  EXPECT_EQ(storage_lock_path(dir / "machines.json"), dir / "machines.lock");
  EXPECT_EQ(storage_lock_path(dir / "notes"), dir / "notes.lock");
  // A bare file name has no parent directory to hold the lock file, and that is reported as an
  // error.
  EXPECT_EQ(lock_storage_file("machines.json").error().message, "No storage directory");
  {
    // The "new" directory does not exist yet, so taking the lock has to create it. The lock lasts
    // as long as `held`, to the end of this block.
    auto held = lock_storage_file(dir / "new" / "machines.json");
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_TRUE(fs::exists(dir / "new" / "machines.lock"));
    // Another process finds it taken while this handle is open.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child expects the attempt to work as a call yet give no lock, and reports that as exit
      // status 0. Leaving through _exit skips the destructors and exit handlers copied from the
      // parent, so the child does not clean up the parent's directory.
      auto other = base::FileLock::try_acquire(dir / "new" / "machines.lock");
      ::_exit(other && !*other ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Both parts are needed: a child killed by a signal has no meaningful exit status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The end of the block gave up the first lock, so the same file can be locked again.
  EXPECT_TRUE(lock_storage_file(dir / "new" / "machines.json"));
  {
    const fs::path old_file = dir / "old", new_file = dir / "new.tmp";
    std::ofstream(old_file) << "a";
    std::ofstream(new_file) << "b";
    fs::permissions(old_file, fs::perms::owner_read | fs::perms::owner_write);
    // The new file starts with wider permissions than the old one, so the check below passes only
    // if they were really copied.
    fs::permissions(new_file, fs::perms::all);
    int fd = ::open(old_file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(copy_file_access_list(fd, new_file));
    ::close(fd);
    EXPECT_EQ(fs::status(new_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // An invalid descriptor gives false, so a caller can tell that nothing was copied.
    EXPECT_FALSE(copy_file_access_list(-1, new_file));
  }

  // The four variables cover the states that matter: empty, set, holding a byte that is not UTF-8,
  // and not set at all.
  base::testing::ScopedEnv empty("OLVA_TEST_EMPTY", ""), set("OLVA_TEST_SET", "v"), bad("OLVA_TEST_BAD", "\xff"),
      unset("OLVA_TEST_UNSET", std::nullopt);
  EXPECT_FALSE(env_text("OLVA_TEST_EMPTY"));
  EXPECT_FALSE(env_text("OLVA_TEST_BAD"));
  // Unset and empty names are dropped rather than returned with empty values; what remains is
  // paired with its name.
  EXPECT_EQ(env_texts({"OLVA_TEST_UNSET", "OLVA_TEST_SET", "OLVA_TEST_EMPTY"}),
            (std::vector<std::pair<std::string, std::string>>{{"OLVA_TEST_SET", "v"}}));
  EXPECT_EQ(save_failure_text("the share key", base::os_error("open", ENOENT)),
            "Could not save the share key: No such file or directory (os error 2)");
  EXPECT_EQ(queued_receipt_out_of_range().message, "The queued message receipt is out of range");
  EXPECT_EQ(issuer_tls_failure_text("bad key"), "Could not prepare issuer TLS: bad key");
}

// Starts from one valid check and spoils a part at a time, comparing the exact message. The last
// steps show which rule wins when two are broken.
TEST(VerificationCheck, EndpointsTemplatesAndFieldsInOrder) {
  const std::set<std::string> declared = {"token"};
  // Reduces the result to "ok" or its message, so that success and failure fit in one table
  // column.
  auto check = [&](VerificationCheck c) {
    auto r = validate_verification_check(c, declared);
    return r ? std::string("ok") : r.error().message;
  };
  VerificationCheck good{"https://api.example/v1/me", {{"Authorization", "Bearer {token}"}}, std::nullopt, {"/id"}, {}};
  const std::string fixed = "Verification needs a fixed HTTPS endpoint or a loopback test server";
  struct Case {
    const char* url;
    std::string result;
  } urls[] = {
      {"https://api.example/v1/me", "ok"},   {"http://localhost:8080/x", "ok"},  {"http://127.0.0.1/x", "ok"},
      {"http://[::1]:9/x", "ok"},            {"http://127.0.0.2/x", fixed},      {"http://api.example/x", fixed},
      {"https://api.example/x?q=1", fixed},  {"https://u@api.example/x", fixed}, {"https://u:p@api.example/", fixed},
      {"https://api.example/{token}", fixed}, {"not a url", "Invalid verification endpoint"},
  };
  for (const auto& u : urls) {
    auto c = good;
    c.url = u.url;
    EXPECT_EQ(check(c), u.result) << u.url;
  }
  struct HeaderCase {
    const char* name;
    const char* value;
    std::string result;
  } headers[] = {
      {"Authorization", "Bearer {token", "Invalid verification field placeholder"},
      {"Authorization", "Bearer {secret}", "Verification references an undeclared credential field"},
      {"Bad Name", "x", "Invalid verification header"},
      {"X-A", "a\nb", "Invalid verification header value"},
      {"X-A", "a\tb", "ok"},
  };
  // An unclosed brace and an undeclared field have separate messages. In a header value a tab is
  // accepted and a line feed refused.
  for (const auto& h : headers) {
    auto c = good;
    c.headers = {{h.name, h.value}};
    EXPECT_EQ(check(c), h.result) << h.name << ": " << h.value;
  }
  // From here on a single check is changed step by step, so each expectation depends on the edits
  // before it.
  auto c = good;
  c.require.clear();
  EXPECT_EQ(check(c), "Verification must check the provider's JSON response");
  // "ok" lacks the leading slash. The empty string is a JSON pointer to the whole document, yet it
  // is refused because it names no field.
  for (const char* bad : {"ok", ""}) {
    c.require = {bad};
    EXPECT_EQ(check(c), "Verification response fields must be JSON pointers");
  }
  c.require = {};
  // An entry in `present` is enough by itself, even with `require` empty.
  c.present = {{"/ok", "1"}};
  EXPECT_EQ(check(c), "ok");
  // Form values are templates as well, held to the same declared fields as headers.
  c.form = std::map<std::string, std::string>{{"f", "{nope}"}};
  EXPECT_EQ(check(c), "Verification references an undeclared credential field");
  // The endpoint is judged first.
  c.url = "http://example/";
  // The form still names an undeclared field, so this check breaks two rules and the endpoint's
  // message has to win.
  EXPECT_EQ(check(c), fixed);
  EXPECT_EQ(*render_verification_template("a{token}b{token}", {{"token", "T"}}), "aTbT");
}

// A whole, non-negative ts_ms is used as it stands; -5 and 1.5 fall back to `ts`. Fractions are
// cut to milliseconds, so 1.2345 seconds gives 1234. Offsets are applied: 12:30 at -00:30 is 13:00
// UTC, and 02:00 at +02:00 on the first day of 1970 is 0. Times before 1970, impossible dates and
// times without a zone give nothing.
TEST(HistoryEntry, TimesAndArrays) {
  struct Case {
    const char* entry;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {R"({"ts_ms":5,"ts":"2024-01-01T00:00:00Z"})", 5},
      {R"({"ts_ms":-5,"ts":"1970-01-01T00:00:01.2345Z"})", 1234},
      {R"({"ts_ms":1.5,"ts":"1970-01-01 02:00:00+02:00"})", 0},
      {R"({"ts":"2024-02-29t12:30:00-00:30"})", 1709211600000},
      {R"({"ts":"1969-12-31T23:59:59Z"})", std::nullopt},
      {R"({"ts":"2023-02-29T00:00:00Z"})", std::nullopt},
      {R"({"ts":"2024-01-01T00:00:00"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_time_ms(*json::parse(c.entry)), c.ms) << c.entry;
  EXPECT_EQ(array_field(*json::parse(R"({"a":[1,"x"]})"), "a").size(), 2u);
  // A member of another type, or an entry that is no object, reads as an empty array, so callers
  // can loop without checking first.
  EXPECT_TRUE(array_field(*json::parse(R"({"a":{}})"), "a").empty());
  EXPECT_TRUE(array_field(*json::parse(R"([])"), "a").empty());
}

TEST(Vocabularies, WordsInOrderAndExactMatches) {
  // The begin and end come from two separate calls, so both must refer to the same stored words.
  // Their order is checked too.
  EXPECT_EQ(std::vector<std::string_view>(vocabulary_words<UsageRange>().begin(), vocabulary_words<UsageRange>().end()),
            (std::vector<std::string_view>{"today", "last-24-hours", "this-week", "last-7-days", "last-4-weeks",
                                           "this-month"}));
  EXPECT_EQ(from_word<ArchiveFormat>("tar.gz"), ArchiveFormat::tar_gz);
  EXPECT_EQ(word_of(TokenScope::account_admin), "account.admin");
  EXPECT_EQ(word_of(kDefaultPaneSide), "right");
  EXPECT_EQ(word_of(kDefaultTokenKind), "cli");
  // Matching is whole and case-sensitive: "last-7" and "tar" are mere beginnings of real words,
  // and "Today" differs in its capital.
  for (const char* not_a_word : {"last-7", "Today", "", "tar"}) {
    EXPECT_FALSE(from_word<UsageRange>(not_a_word)) << not_a_word;
    EXPECT_FALSE(from_word<ArchiveFormat>(not_a_word)) << not_a_word;
  }
}

// Checks the text and cause of the CoreError variants, then which finished sentences count as
// connection failures.
TEST(Errors, TextsCausesAndConnectionFailures) {
  const base::Error missing = base::os_error("read", ENOENT);
  CoreError io{CoreError::Io{"/etc/olva/organization.toml", missing}};
  EXPECT_EQ(io.text(), "/etc/olva/organization.toml: No such file or directory (os error 2)");
  // The assertion stops the test on a null cause, because the next line dereferences it.
  ASSERT_TRUE(io.cause());
  EXPECT_EQ(io.cause()->os_error, ENOENT);
  // An I/O error made from a text shows that text.
  CoreError made{CoreError::Io{"notes", base::Error(base::ErrorKind::other, "No storage directory")}};
  EXPECT_EQ(made.text(), "notes: No storage directory");
  CoreError syntax{CoreError::Syntax{"a.toml", "expected `=`"}};
  EXPECT_EQ(syntax.text(), "a.toml: expected `=`");
  // A syntax error carries just a message, so there is no underlying error to point to.
  EXPECT_FALSE(syntax.cause());
  EXPECT_EQ((CoreError{CoreError::Invalid{"one\ntwo"}}).text(), "one\ntwo");
  EXPECT_EQ((CoreError{CoreError::Store{base::Error("The service is not reachable")}}).text(),
            "The service is not reachable");
  EXPECT_EQ(error_from_text("Invalid Tailscale service address").to_string(), "Invalid Tailscale service address");

  using K = MessageError::Kind;
  struct Case {
    MessageError error;
    bool connection;
  } cases[] = {
      {{K::connection, "anything"}, true},
      {{K::failed, "Cannot connect to box"}, true},
      {{K::failed, "cannot connect to box"}, false},
      {{K::failed, "Could not reach the service"}, true},
      {{K::failed, "ssh: connect to host box port 22: Connection timed out"}, true},
      {{K::failed, "ssh: connect to host box port 22: Connection refused"}, false},
      {{K::failed, "Permission denied (publickey)"}, false},
      {{K::needs_step_up, "needs a fresh proof"}, false},
  };
  // Kind::connection counts with any text. Otherwise the wording decides, capitals included:
  // "Cannot connect to box" counts and "cannot connect to box" does not. A refused connection does
  // not count, since the host did answer.
  for (const auto& c : cases) EXPECT_EQ(is_connection_failure(c.error), c.connection) << c.error.text;
}

}  // namespace
}  // namespace olva::core::common
