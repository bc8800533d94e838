#include "core/pane/tasks/share_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "core/pane/tasks/machine_id.h"

namespace olva::core::pane {
namespace {

namespace fs = std::filesystem;
namespace proto = protocol;

// A stream that failed to open yields no characters, so a missing file reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file with st_mode 0100600 compares equal to 0600.
  return st.st_mode & 0777;
}

/// A private OLVA_HOME, and no session name from the environment.
class ShareHome : public ::testing::Test {
 protected:
  // Declaration order matters: home_ is built from dir_, and olva_home_ from home_. Destruction
  // runs backwards, so the environment overrides end before the directory object does. Nothing
  // here creates home_ itself, so a test that writes into it by hand must create it first.
  base::testing::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  base::testing::ScopedEnv olva_home_{"OLVA_HOME", home_.string()};
  base::testing::ScopedEnv session_{"OLVA_WEXEL_SESSION", std::nullopt};
  // With this and OLVA_WEXEL_SESSION cleared, the session name is "olva" even when the tests are
  // run from inside a terminal, because a terminal counts only when both its variables are set.
  // Expected keys below rely on that.
  base::testing::ScopedEnv terminal_{"WX_TERMINAL_ID", std::nullopt};
};

using MachineId = ShareHome;

// The alias gives these tests their own suite name while they share the fixture. The home
// directory does not exist yet, so the first call has to make it as well as the file. Comparing
// the raw file with the id also proves that no newline is written after the 32 digits.
TEST_F(MachineId, CreatedOnceAsPrivateHexThenReused) {
  auto first = read_or_create_machine_id();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
  EXPECT_EQ(slurp(home_ / "machine-id"), *first);
  EXPECT_EQ(mode_of(home_ / "machine-id"), 0600u);
  EXPECT_EQ(read_or_create_machine_id(), *first);
  EXPECT_EQ(read_or_create_machine_id("fallback"), *first);  // the file wins over a fallback
}

// The fallback comes back as given, without the 32-digit hex form of a generated id, and it is not
// stored.
TEST_F(MachineId, AFallbackIsUsedWithoutWritingAFile) {
  EXPECT_EQ(read_or_create_machine_id("from-the-pane"), "from-the-pane");
  EXPECT_FALSE(fs::exists(home_ / "machine-id"));
}

// Only the ends are trimmed and the form is not checked, so "something-else" is accepted as an id.
// The fallback passed in the loop shows that a blank file is an error and not a reason to fall
// back: only a missing file is.
TEST_F(MachineId, ContentIsTrimmedAndBlankOrUnreadableContentIsAnError) {
  fs::create_directories(home_);
  const auto path = (home_ / "machine-id").string();
  struct Case {
    std::string content;
    std::string expected;  // the id, or "!" + the error
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
      {"  \tsomething-else \r\n", "something-else"},
      {"   \n\t", "!" + path + " is empty"},
  };
  for (const auto& c : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes the content
    // before the read below.
    std::ofstream(home_ / "machine-id", std::ios::trunc) << c.content;
    auto got = read_or_create_machine_id("fallback");
    // The "!" prefix lets one string column hold either outcome, so a success can't be mistaken
    // for an error with the same text.
    EXPECT_EQ(got ? *got : "!" + got.error().message, c.expected);
  }
  // A directory in the file's place makes the read itself fail, and does so even for root, whom a
  // file without permissions would not stop.
  fs::remove(home_ / "machine-id");
  fs::create_directory(home_ / "machine-id");
  auto got = read_or_create_machine_id();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Could not read " + path + ": Is a directory");
}

/// A service manager that records each start; it can play the share host taking its lock.
class StandInServices : public UserServiceManager {
 public:
  ServiceStarted install_user_service(const UserService& service) override {
    // Recorded before the failure branch, so a start that fails is counted too.
    started.push_back(service);
    if (!fail_with.empty()) return base::fail(base::ErrorKind::unavailable, fail_with);
    if (host_takes_lock) {
      auto lock = base::FileLock::try_acquire(share_host_lock_path());
      // There are two layers to check: whether the attempt worked, then whether the lock was free.
      // Moving the lock into the member keeps it held after this call, so later serves see a
      // running host for as long as this object lives.
      if (lock && *lock) host_lock = std::move(**lock);
    }
    return stops_at_logout;
  }
  std::vector<UserService> started;
  // The defaults play the plain case: the host comes up, holds its lock and survives log-out, so
  // the answer carries no note.
  bool host_takes_lock = true;
  bool stops_at_logout = false;
  std::string fail_with;
  base::FileLock host_lock;
};

using ShareHost = ShareHome;

// Publishers built here differ only in id and in the first byte of the secret; the id is what
// makes two of them separate shares in the stored list.
proto::Publisher publisher(std::string id, std::uint8_t secret = 1) {
  proto::Publisher p;
  p.server = "https://share.example";
  p.org = "org-1";
  p.id = std::move(id);
  p.reader = "reader";
  p.secret = {secret, 2, 3};
  p.key = {9, 9};
  return p;
}

TEST_F(ShareHost, BrowserSubjectCarriesMachineSessionAndPane) {
  // Overrides the fixture's cleared variable for this test, which puts "work" in the third part of
  // the key.
  base::testing::ScopedEnv session{"OLVA_WEXEL_SESSION", "work"};
  auto subject = browser_share_subject("m-1", "Docs", "pane-7");
  ASSERT_TRUE(subject) << subject.error().to_string();
  // The key joins kind, machine, session and pane with newlines. The title is left out, so
  // renaming a pane does not change what is being shared.
  EXPECT_EQ(subject->key, "browser\nm-1\nwork\npane-7");
  EXPECT_EQ(subject->subject.kind, proto::SubjectKind::browser);
  EXPECT_EQ(subject->subject.target, subject->key);
  EXPECT_EQ(subject->subject.title, "Docs");
  EXPECT_EQ(base::json::write(subject->target), R"({"kind":"browser","pane":"pane-7","session":"work"})");
  EXPECT_FALSE(fs::exists(home_ / "machine-id"));
}

// OLVA_WEXEL_SESSION wins when it can serve as a folder name. Otherwise, inside a terminal,
// WX_SESSION is taken, or "default" when that is unset; outside one the answer is "olva". The
// columns follow the order in which the overrides are set in the loop.
TEST_F(ShareHost, SessionNameFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> olva, terminal, socket, wx;
    std::string expected;
  } cases[] = {
      {{}, {}, {}, "ignored", "olva"},
      {"mine", "t1", "/s", "wx", "mine"},
      {{}, "t1", "/s", "wx", "wx"},
      {{}, "t1", "/s", {}, "default"},
      {{}, "t1", {}, "wx", "olva"},  // not inside a terminal without both variables
      {"../x", {}, {}, {}, "olva"},  // no folder name
      {"a:b", {}, {}, {}, "olva"},
  };
  for (const auto& c : cases) {
    // These overrides last for one iteration, so no row sees the variables of the row before.
    base::testing::ScopedEnv a{"OLVA_WEXEL_SESSION", c.olva}, b{"WX_TERMINAL_ID", c.terminal},
        d{"WX_TERMINAL_SOCKET", c.socket}, e{"WX_SESSION", c.wx};
    EXPECT_EQ(terminal_session_name(), c.expected);
  }
}

TEST_F(ShareHost, InfoAnswersTheSubjectAndTouchesNoFile) {
  StandInServices services;
  // Without a serve request the call is only a question: it answers with the subject, and neither
  // stores a share nor asks for a service.
  auto answer = ensure_share_host(std::nullopt, browser_share_subject(std::nullopt, "T", "p1"), services);
  ASSERT_TRUE(answer) << answer.error().to_string();
  auto* shareable = std::get_if<proto::response::Shareable>(&*answer);
  ASSERT_TRUE(shareable);
  EXPECT_EQ(shareable->subject.title, "T");
  EXPECT_FALSE(fs::exists(home_ / "shares.json"));
  EXPECT_TRUE(services.started.empty());

  auto none =
      ensure_share_host(std::nullopt, base::fail(base::ErrorKind::invalid_input, "Choose a file to share"), services);
  EXPECT_EQ(none.error().message, "Choose a file to share");
}

TEST_F(ShareHost, ServeRecordsTheShareOnceAndStartsTheHostOnce) {
  StandInServices services;
  auto subject = browser_share_subject("m", "T", "p1");
  ASSERT_TRUE(subject);
  // The request repeats the subject's key, which ensure_share_host compares with the current
  // subject before it records anything.
  proto::sharing::Serve serve{publisher("s1"), std::nullopt, subject->key};

  auto first = ensure_share_host(serve, subject, services);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(std::get<proto::response::Serving>(*first).note, std::nullopt);
  serve.publisher.secret = {7};  // the same share again, with a new grant
  ASSERT_TRUE(ensure_share_host(serve, subject, services));
  ASSERT_TRUE(ensure_share_host(proto::sharing::Serve{publisher("s2"), std::nullopt, subject->key}, subject, services));

  auto shares = load_hosted_shares();
  ASSERT_TRUE(shares) << shares.error().to_string();
  // Three serves leave two entries: the second call carried the id "s1" again, so it replaced that
  // entry's publisher in place, and "s2" was appended after it.
  ASSERT_EQ(shares->size(), 2u);
  EXPECT_EQ((*shares)[0].publisher.id, "s1");
  EXPECT_EQ((*shares)[0].publisher.secret, std::vector<std::uint8_t>{7});
  EXPECT_EQ(mode_of(home_ / "shares.json"), 0600u);  // it holds the shares' keys

  ASSERT_EQ(services.started.size(), 1u);  // later serves find the host's lock held
  const auto& s = services.started[0];
  // The digits are a hash of the temporary home's path and differ from run to run, so only the
  // shape can be checked.
  EXPECT_TRUE(std::regex_match(s.name, std::regex(R"(com\.olva\.shares\.[0-9a-f]{24})"))) << s.name;
  EXPECT_EQ(s.label, "Olva shares");
  EXPECT_EQ(s.arguments, (std::vector<std::string>{"share", "host"}));
}

TEST_F(ShareHost, AChangedSubjectOrABrokenListLeavesTheFileAsItWas) {
  StandInServices services;
  auto subject = browser_share_subject("m", "T", "p1");
  ASSERT_TRUE(ensure_share_host(proto::sharing::Serve{publisher("s1"), {}, subject->key}, subject, services));
  const auto before = slurp(home_ / "shares.json");

  // This key differs from the subject's, "browser\nm\nolva\np1", in the pane alone, and that is
  // enough to refuse the request before the list is written.
  auto changed = ensure_share_host(proto::sharing::Serve{publisher("s2"), {}, "browser\nm\nolva\nother"}, subject, services);
  EXPECT_EQ(changed.error().message, "What you are sharing changed. Open Share again.");
  EXPECT_EQ(changed.error().kind, base::ErrorKind::invalid_input);
  EXPECT_EQ(slurp(home_ / "shares.json"), before);

  // Valid JSON of the wrong shape. The serve must fail here: starting over with an empty list
  // would wipe whatever the file held.
  std::ofstream(home_ / "shares.json", std::ios::trunc) << R"({"not":"a list"})";
  auto broken = ensure_share_host(proto::sharing::Serve{publisher("s2"), {}, subject->key}, subject, services);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("Could not read " + (home_ / "shares.json").string() + ": "))
      << broken.error().to_string();
  EXPECT_EQ(broken.error().kind, base::ErrorKind::parse);  // the file's reader, under the file's name
  EXPECT_EQ(slurp(home_ / "shares.json"), R"({"not":"a list"})");
}

TEST_F(ShareHost, ARunningHostIsLeftAloneAndAStartReportsLingeringOrItsFailure) {
  auto subject = browser_share_subject("m", "T", "p1");
  proto::sharing::Serve serve{publisher("s1"), {}, subject->key};
  {
    fs::create_directories(home_);
    // The test holds the lock itself, in place of a running host. The block's end releases it, so
    // the calls after it find no host and try a start.
    auto held = base::FileLock::try_acquire(share_host_lock_path());
    ASSERT_TRUE(held && *held);
    StandInServices services;
    auto answer = ensure_share_host(serve, subject, services);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<proto::response::Serving>(*answer).note, std::nullopt);
    EXPECT_TRUE(services.started.empty());
  }
  StandInServices lingering;
  lingering.stops_at_logout = true;
  // The lock has to stay free, because this object is still alive when the failing manager is
  // tried below; a held lock would look like a running host and that manager would never be asked.
  lingering.host_takes_lock = false;
  auto noted = ensure_share_host(serve, subject, lingering);
  ASSERT_TRUE(noted);
  EXPECT_EQ(std::get<proto::response::Serving>(*noted).note,
            "Enable user lingering in this machine configuration so your shares stay available after you log out.");

  StandInServices failing;
  failing.fail_with = "Olva shares requires a Linux or macOS machine";
  EXPECT_EQ(ensure_share_host(serve, subject, failing).error().to_string(),
            "Olva shares requires a Linux or macOS machine");
}

TEST(HostedShares, ReadInEveryFormTheFileMayHold) {
  // The fields stand in the order in which they are written back, since the results are compared
  // as text.
  const std::string publisher = R"({"server":"s","org":"o","id":"i","access":"write","reader":"r","reader_account_id":null,"reader_name":null,"reader_picture":null,"secret":[1],"key":[2]})";
  struct Case {
    std::string text;
    std::string expected;  // written back, or "!" + the start of the error
  } cases[] = {
      {" [ ] ", "[]"},
      {"[[" + publisher + R"(,{"kind":"file","path":"/a"}]])", R"([{"publisher":)" + publisher + R"(,"target":{"kind":"file","path":"/a"}}])"},
      {R"([{"target":{"history":"/h","conversation":"c","extra":1,"kind":"chat"},"publisher":)" + publisher + "}]",
       R"([{"publisher":)" + publisher + R"(,"target":{"kind":"chat","conversation":"c","history":"/h"}}])"},
      {R"([{"publisher":)" + publisher + R"(,"target":{"kind":"browser","pane":"p"}}])", "!missing field `session`"},
      {R"([{"publisher":)" + publisher + R"(,"target":{"kind":"tab"}}])", "!unknown variant `tab`"},
      {R"([{"publisher":)" + publisher + "}]", "!missing field `target`"},
      {"[] x", "!"},
  };
  for (const auto& c : cases) {
    auto got = base::json::read<std::vector<Hosted>>(c.text);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(got) << c.text;
      // For the bare "!" the expected start is empty, so that row accepts any error text.
      EXPECT_TRUE(got.error().to_string().starts_with(c.expected.substr(1))) << got.error().to_string();
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(hosted_shares_to_json(*got).value(), c.expected);
    }
  }
  // A path that is not text cannot be written.
  auto shares = base::json::read<std::vector<Hosted>>("[[" + publisher + R"(,{"kind":"file","path":"/a"}]])").value();
  // Byte 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that the end of the string
  // cuts short. A file's path and a chat's history path are both covered.
  for (Target bad : {Target{target::File{"/a\xff"}}, Target{target::Chat{"c", "/h\xc3"}}}) {
    shares[0].target = bad;
    EXPECT_EQ(hosted_shares_to_json(shares).error().message, "path contains invalid UTF-8 characters");
  }
}

TEST(UserServiceUnit, QuotesEveryWordForSystemd) {
  UserService service{"com.olva.shares.0123", "Olva shares", {"share", "host"}};
  // The program path holds a space, quotes and a percent sign. Each quote gains a backslash and
  // "50%" becomes "50%%", while the space is kept by the outer quotes. A variable is quoted as one
  // word together with its name, so "/home/a b" is not split.
  auto text = systemd_unit_text(service, "/opt/my \"olva\"/50%/olva", {{"OLVA_HOME", "/home/a b"}});
  EXPECT_NE(text.find("ExecStart=\"/opt/my \\\"olva\\\"/50%%/olva\" \"share\" \"host\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"OLVA_HOME=/home/a b\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Description=Olva shares\n"), std::string::npos);
}

}  // namespace
}  // namespace olva::core::pane

namespace olva::core::pane {
namespace {

TEST(UserServiceUnit, OffInstallsNothingAndEachHomeHasItsOwnName) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv off{"OLVA_SERVICES", "off"};
  // Unit files go into a "systemd" folder beside the program's configuration folder, so an install
  // that went ahead would show up in this directory and not in the real user's.
  base::testing::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};
  auto started = system_user_services().install_user_service({"com.olva.shares.x", "Olva shares", {"share", "host"}});
  ASSERT_TRUE(started) << started.error().to_string();
  // False means that the services do not stop at log-out, which is also the answer when nothing
  // was started.
  EXPECT_FALSE(*started);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "systemd"));

  std::string a, b;
  {
    base::testing::ScopedEnv home{"OLVA_HOME", (dir.path() / "a").string()};
    a = user_service_name("shares").value();
    EXPECT_EQ(user_service_name("shares").value(), a);
  }
  {
    base::testing::ScopedEnv home{"OLVA_HOME", (dir.path() / "b").string()};
    b = user_service_name("shares").value();
  }
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), std::string("com.olva.shares.").size() + 24);
  // "com.olva.shares." is 16 characters long, so the search begins at the first digit of the hash.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 16), std::string::npos);
  // The path is hashed as it is shown: letter case counts, and bytes that are not UTF-8 hash as
  // U+FFFD.
  auto name_for = [&](const std::string& leaf) {
    base::testing::ScopedEnv home{"OLVA_HOME", (dir.path() / leaf).string()};
    return user_service_name("shares").value();
  };
  EXPECT_NE(name_for("A"), a);
  EXPECT_EQ(name_for("x\xff"), name_for("x\xef\xbf\xbd"));
}

}  // namespace
}  // namespace olva::core::pane
