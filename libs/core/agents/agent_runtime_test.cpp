/*
 * Runs the agent runtime end to end with npm, Node.js and shell programs against a registry on the
 * loopback address. Most installation tests call publish to pack a small adapter and offer it,
 * then ensure to have it looked up, installed and tried; others call the installation or the
 * trials directly. The fixture steers the code through environment variables that point into one
 * temporary folder. Its members depend on the order of their declaration: folder, registry,
 * variables, and the async runtime last.
 */
#include "core/agents/agent_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <map>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/testing/temp.h"
#include "core/agents/adapter_check.h"
#include "core/agents/adapter_install.h"
#include "core/agents/agent_tools_test_support.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::write_script;
using testing::write_text;

// Gives the command's standard output alone. The exit status is dropped and a command that cannot
// be started gives an empty text, so the caller has to judge the text itself.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A small protocol adapter: it answers `initialize` after some chatter, as its mode file says.
constexpr std::string_view kAdapterScript = R"JS(
const fs = require('fs');
const mode = fs.readFileSync(__dirname + '/mode', 'utf8').trim();
process.stderr.write('adapter started\n');
if (mode === 'exit') { process.stderr.write('no agent here\n'); process.exit(2); }
let pending = '';
process.stdin.on('data', (d) => {
  pending += d;
  if (!pending.includes('\n')) return;
  process.stdout.write('log line that is not json\n');
  process.stdout.write(JSON.stringify({jsonrpc: '2.0', method: 'note', params: {}}) + '\n');
  const seen = process.env.CODEX_CONFIG ? 'leaked' : 'clean';
  const version = mode === 'v2' ? 2 : 1;
  process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: 1, result: {protocolVersion: version, seen,
    tool: process.env.CODEX_PATH}}) + '\n');
});
)JS";

/// A loopback npm registry serving packed releases of the Codex adapter.
class Registry {
 public:
  // The release added last becomes the latest, whatever its number. The lock is shared with
  // answer, which reads the same fields while serving a request.
  void add(const std::string& version, const fs::path& tarball, const std::string& integrity) {
    std::lock_guard lock(mutex_);
    releases_[version] = {tarball, integrity};
    latest_ = version;
  }
  int port() const { return stub_.port(); }
  int tarball_downloads() {
    int n = 0;
    // The space after ".tgz" is the one that ends the path in the request line, so requests for
    // archives are counted and those for package data are not.
    for (const auto& s : stub_.seen()) n += s.head.find(".tgz ") != std::string::npos;
    return n;
  }
  std::size_t requests() { return stub_.seen().size(); }

 private:
  // Tells three requests apart by the end of the path: the latest version, an archive, and for all
  // else the package document that lists the releases.
  void answer(int c, const testing::Seen& s) {
    std::lock_guard lock(mutex_);
    // Takes what lies between the first two spaces of the request line: "GET /a/latest HTTP/1.1"
    // gives "/a/latest".
    std::string path = s.head.substr(s.head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string body, type = "application/json";
    // The archive links in the package document carry the stub's own port, so npm comes back here
    // for the download.
    const std::string base = "http://127.0.0.1:" + std::to_string(stub_.port());
    if (path.ends_with("/latest")) {
      body = "{\"version\":\"" + latest_ + "\"}";
    } else if (path.ends_with(".tgz")) {
      // For "/tarballs/codex-acp-0.9.1.tgz" the text after the last dash is "0.9.1.tgz", and
      // cutting the four characters of ".tgz" leaves "0.9.1". A version with a dash of its own
      // would be cut short.
      std::string version = path.substr(path.rfind('-') + 1);
      version = version.substr(0, version.size() - 4);
      auto read = base::read_file(releases_[version].first);
      body = read ? *read : std::string();
      type = "application/octet-stream";
    } else {
      body = R"({"name":"@agentclientprotocol/codex-acp","dist-tags":{"latest":")" + latest_ + R"("},"versions":{)";
      bool first = true;
      for (const auto& [v, r] : releases_) {
        body += std::string(first ? "" : ",") + "\"" + v + R"(":{"name":"@agentclientprotocol/codex-acp","version":")" +
                v + R"(","dist":{"tarball":")" + base + "/tarballs/codex-acp-" + v + R"(.tgz","integrity":")" +
                r.second + "\"}}";
        first = false;
      }
      body += "}}";
    }
    testing::send_all(c, "HTTP/1.1 200 OK\r\ncontent-type: " + type + "\r\ncontent-length: " +
                             std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
  }

  std::mutex mutex_;
  std::map<std::string, std::pair<fs::path, std::string>> releases_;
  std::string latest_;
  // Declared last, so the mutex and the releases exist before the stub can call answer and are
  // still there while it is destroyed.
  testing::HttpStub stub_{[this](int c, const testing::Seen& s) { answer(c, s); }};
};

class AgentRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the place of the agent's own tool: CODEX_PATH names it below, and
    // check_installed_agent asks it for its version.
    write_script(dir_.path() / "bin" / "codex", "echo 'codex-cli 1.2.3'\n");
  }

  /// Packs the adapter at `version` with `npm pack` and offers it from the registry.
  void publish(const std::string& version, const std::string& mode = "ok") {
    fs::path src = dir_.path() / ("src-" + version);
    // "files" names the whole dist folder, so the mode file is packed along with the script that
    // reads it.
    write_text(src / "package.json", R"({"name":"@agentclientprotocol/codex-acp","version":")" + version +
                                         R"(","main":"dist/index.js","files":["dist"]})");
    write_text(src / "dist" / "index.js", std::string(kAdapterScript));
    // The script reads this file when it starts, so the same script can act as a working release
    // or, with "v2", as one that is refused.
    write_text(src / "dist" / "mode", mode);
    // With --json npm prints the archive's file name and integrity. Both go to the registry
    // unchanged, because npm compares the download with the integrity it was told.
    std::string packed = run_text("cd '" + src.string() + "' && npm pack --json --pack-destination '" +
                                  dir_.path().string() + "' 2>/dev/null");
    auto doc = base::json::parse(packed);
    // A failed ASSERT leaves publish only; the calling test goes on.
    ASSERT_TRUE(doc && doc->is_array() && !doc->as_array().empty()) << packed;
    const auto& entry = doc->as_array().front();
    registry_.add(version, dir_.path() / entry.find("filename")->as_string(), entry.find("integrity")->as_string());
  }

  // Has to match what agent_runtime_dir makes of the XDG_DATA_HOME set below.
  fs::path adapter_dir() const { return dir_.path() / "data" / "olva" / "adapters" / "codex-acp"; }

  base::Result<AdapterCommand> ensure() { return rt_.block_on(ensure_agent_runtime("codex-acp")); }

  TempDir dir_{"olva-runtime"};
  Registry registry_;
  // Needs the registry's port, so the registry must be declared above it.
  ScopedEnv registry_env_{"OLVA_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(registry_.port())};
  // The fixture's folder comes first, so its scripts win over system programs of the same name.
  ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  ScopedEnv system_{"OLVA_SYSTEM_AGENTS", std::nullopt};
  // Names a folder that is not created, so a packaged runtime on the machine cannot take part in
  // the tests.
  ScopedEnv bundled_{"OLVA_BUNDLED_RUNTIME", (dir_.path() / "no-bundle").string()};
  ScopedEnv codex_path_{"CODEX_PATH", (dir_.path() / "bin" / "codex").string()};
  // Set so that a trial which passed it on to a managed adapter would be noticed.
  ScopedEnv codex_config_{"CODEX_CONFIG", "from-the-caller"};
  // Declared last and so destroyed first, while the folder, the registry and the variables still
  // stand.
  async::Runtime rt_{2, 4};
};

TEST_F(AgentRuntime, ThePackedAdapterIsInstalledFromTheRegistryCheckedAndThenReused) {
  publish("0.9.1");
  // The folders laid out here try the clearing at its edges: two prefixes with a suffix, one of
  // them with content, a bare prefix, and ".installer", which lacks the dash and must stay.
  fs::create_directories(adapter_dir() / ".install-abc123");
  fs::create_directories(adapter_dir() / ".retired-xyz789" / "previous");
  fs::create_directories(adapter_dir() / ".install-");
  fs::create_directories(adapter_dir() / ".installer");

  auto first = ensure();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->private_runtime);
  EXPECT_EQ(first->version->text(), "0.9.1");
  const fs::path version = adapter_dir() / "0.9.1";
  EXPECT_EQ(first->command.args, std::vector<std::string>{
                                     (version / "node_modules/@agentclientprotocol/codex-acp/dist/index.js").string()});
  // The manifest pins the exact release, without a range, so npm cannot pick another one.
  EXPECT_EQ(base::read_file(version / "package.json").value_or(""),
            R"({"private":true,"dependencies":{"@agentclientprotocol/codex-acp":"0.9.1"}})");
  EXPECT_FALSE(fs::exists(version / "cache"));
  // Leftovers of interrupted work are gone (a bare ".install-" too); names that only look alike stay.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(adapter_dir())) names.push_back(e.path().filename().string());
  // Directory entries come in no set order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".installer", ".lock", "0.9.1"}));
  EXPECT_EQ(registry_.tarball_downloads(), 1);

  // A working installed adapter is used as it is: no request at all.
  const auto asked = registry_.requests();
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->command.args, first->command.args);
  // Even a lookup of the latest version would raise the count, so an equal count shows that the
  // second ensure stopped at the installed copy.
  EXPECT_EQ(registry_.requests(), asked);
  EXPECT_EQ(find_installed_adapter("codex-acp")->version->text(), "0.9.1");

  // The launch command carries the agent's tool; the trial without the caller's CODEX_CONFIG passes.
  auto launch = rt_.block_on(prepared_adapter_launch("codex-acp"));
  ASSERT_TRUE(launch);
  // Runs the version check and the trial on the installed command directly, without the search and
  // the lock of an ensure.
  EXPECT_TRUE(rt_.block_on(check_installed_agent(first->command, "codex-acp")));
}

TEST_F(AgentRuntime, TwoEnsuresAtOnceDownloadOnce) {
  publish("0.9.1");
  auto both = rt_.block_on([]() -> async::Task<std::pair<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator runs both at once and waits for both. Failures come back as results and not as
    // exceptions, so one failed ensure would not cancel the other.
    auto [a, b] = co_await (ensure_agent_runtime("codex-acp") && ensure_agent_runtime("codex-acp"));
    co_return std::pair<bool, bool>{a.has_value(), b.has_value()};
  }());
  EXPECT_TRUE(both.first);
  EXPECT_TRUE(both.second);
  // One ensure waits for the other's lock and then finds its installation, which leaves a single
  // download.
  EXPECT_EQ(registry_.tarball_downloads(), 1);
}

TEST_F(AgentRuntime, ARefusedReleaseIsRememberedAndNotPublished) {
  // In this mode the adapter answers with protocol version 2, which the trial refuses.
  publish("0.9.2", "v2");
  auto refused = ensure();
  ASSERT_FALSE(refused);
  // The message quotes the adapter's answer after the colon and ends with what it wrote to
  // standard error, hence the checks of both ends.
  EXPECT_TRUE(refused.error().message.starts_with("Agent support refused ACP initialization: {\"jsonrpc\":\"2.0\",\"id\":1,"))
      << refused.error().message;
  EXPECT_TRUE(refused.error().message.ends_with(": adapter started")) << refused.error().message;
  EXPECT_EQ(base::read_file(adapter_dir() / "refused").value_or(""), "0.9.2");
  // The trial comes before the release gets its version folder, so a refused one leaves only its
  // number in "refused".
  EXPECT_FALSE(fs::exists(adapter_dir() / "0.9.2"));
  EXPECT_FALSE(find_installed_adapter("codex-acp"));

  // A newer working release takes over; the refused one is passed over even when present.
  publish("0.9.3");
  auto fixed = ensure();
  ASSERT_TRUE(fixed) << fixed.error().message;
  EXPECT_EQ(fixed->version->text(), "0.9.3");
}

TEST_F(AgentRuntime, RegistryAndInstallFailuresSayWhatWentWrong) {
  {
    // Nothing is expected to listen on port 1, so the lookup fails without leaving the machine.
    // The override ends with this block.
    ScopedEnv nowhere("OLVA_NPM_REGISTRY", "http://127.0.0.1:1");
    auto none = ensure();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message.starts_with("Could not look up the newest @agentclientprotocol/codex-acp: "));
  }
  // The registry names a release npm cannot fetch.
  auto fs_fail = rt_.block_on(install_agent_adapter(adapter_dir(), "codex-acp", AdapterVersion{7, 0, 0}, std::nullopt, {}));
  // Nothing was published, so the registry's package document lists no 7.0.0. The adapter folder
  // exists already, because the failed ensure above created it before its lookup.
  ASSERT_FALSE(fs_fail);
  EXPECT_TRUE(fs_fail.error().message.starts_with("Could not install agent support: ")) << fs_fail.error().message;
  for (const auto& e : fs::directory_iterator(adapter_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".install-")) << e.path();
  {
    // Both variables have to go, since agent_runtime_dir is content with either of them.
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    auto homeless = ensure();
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error().message, "Cannot locate Olva\u2019s private agent directory");
  }
}

/// Trials of shell adapters: what each writes decides the outcome.
TEST_F(AgentRuntime, TheTrialJudgesTheInitializeAnswer) {
  // The single quotes belong to the text: they make the shell echo the JSON unchanged.
  const std::string ok = R"('{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}}')";
  struct Case {
    std::string script;
    std::string expected;  // empty: success
  };
  // In the first case plain text, id 2 and the string "1" must be passed over, as only the number
  // 1 answers the request; the sleep keeps the adapter running, so the answer alone has to settle
  // the trial. Of 40 lines on standard error the message keeps the last 16, line25 to line40.
  const std::vector<Case> cases = {
      {"read l; echo chatter; echo '{\"id\":2,\"result\":{}}'; echo '{\"id\":\"1\"}'; echo " + ok + "; sleep 30",
       ""},
      {"read l; echo '{\"id\":1,\"result\":{\"protocolVersion\":2}}'",
       "Agent support refused ACP initialization: {\"id\":1,\"result\":{\"protocolVersion\":2}}"},
      {"echo gone >&2; exit 1", "Agent support exited before completing its ACP handshake: gone"},
      {"exit 0", "Agent support exited before completing its ACP handshake"},
      {"i=1; while [ $i -le 40 ]; do echo line$i >&2; i=$((i+1)); done; exit 1",
       "Agent support exited before completing its ACP handshake: line25\nline26\nline27\nline28\nline29\nline30\n"
       "line31\nline32\nline33\nline34\nline35\nline36\nline37\nline38\nline39\nline40"},
  };
  for (const auto& c : cases) {
    async::Command command("/bin/sh");
    command.args({"-c", c.script});
    auto outcome = rt_.block_on(check_agent_support(std::move(command)));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    if (c.expected.empty()) EXPECT_TRUE(outcome) << c.script << ": " << outcome.error().message;
    else EXPECT_EQ(outcome ? std::string("success") : outcome.error().message, c.expected) << c.script;
  }
  // The managed adapter's trial does not pass on the caller's CODEX_CONFIG; the version check comes first.
  const ProgramCommand adapter{"/bin/sh", {"-c", "[ -n \"$CODEX_CONFIG\" ] && exit 0; read l; echo " + ok}};
  // The script exits without an answer when CODEX_CONFIG is set, and the fixture sets it, so
  // success shows that the trial withheld it.
  EXPECT_TRUE(rt_.block_on(check_adapter_support(adapter, "codex-acp", std::nullopt)));
  // Prints a version but exits with 1, so the report counts as failed. The adapter itself passed
  // just above, so the error can only come from the version check.
  write_script(dir_.path() / "bin" / "codex", "echo 1.0.0; exit 1\n");
  auto version = rt_.block_on(check_installed_agent(adapter, "codex-acp"));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message, (dir_.path() / "bin" / "codex").string() +
                                         " could not report its version. Repair or update this installation using "
                                         "its installer or package manager.");
  // Pins the length of the request line, so a change to its text does not go unnoticed.
  EXPECT_EQ(acp_initialize_line().size(), 145u);
}

TEST_F(AgentRuntime, AnAdapterThatNeverAnswersTimesOut) {
  async::Command command("/bin/sh");
  // exec puts sleep in the shell's place, so there is one process to end and no child left behind.
  command.args({"-c", "echo waiting >&2; exec sleep 60"});
  const auto start = std::chrono::steady_clock::now();
  auto outcome = rt_.block_on(check_agent_support(std::move(command)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Checking agent support timed out: waiting");
  // Well under the 60 seconds of the sleep, so it must be the trial's own limit that ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST_F(AgentRuntime, OwnProtocolCommandsAreCheckedWithTheirArgumentsAndEnvironment) {
  BuiltinAgent row{};
  row.acp_command = "fake-acp";
  row.docs_url = "https://example.com/guide";
  // Each call overwrites the row's arguments and environment, so the check at the end of the test
  // still has those of the call before it.
  auto check = [&](std::string args, std::string env, std::optional<fs::path> program) {
    row.acp_args = args;
    row.env_prefix = env;
    auto r = rt_.block_on(check_agent_acp_support(false, row, program, ""));
    return r ? std::string("success") : r.error().message;
  };
  // Answers only when it gets one argument with its space intact, both variables, and the caller's
  // CODEX_CONFIG, which is passed on here, unlike in the trial of a managed adapter.
  write_script(dir_.path() / "bin" / "fake-acp",
               "[ \"$1\" = 'two words' ] && [ \"$A\" = 1 ] && [ \"$B\" = x=y ] && [ -n \"$CODEX_CONFIG\" ] || exit 1\n"
               "read l; echo '{\"id\":1,\"result\":{\"protocolVersion\":1}}'\n");
  const fs::path fake = dir_.path() / "bin" / "fake-acp";
  // The quotes keep "two words" together as one argument, several spaces separate the variables
  // like one, and B is split at its first "=", which leaves the value "x=y".
  EXPECT_EQ(check("'two words'", "A=1    B=x=y", fake), "success");
  EXPECT_EQ(check("--acp", "", std::nullopt), "Install fake-acp using https://example.com/guide");
  EXPECT_EQ(check("\"open", "", fake), "Invalid ACP arguments: missing closing quote");
  // The second entry, "B", has no "=" and makes the whole prefix invalid, although "A=1" before it
  // is well formed.
  EXPECT_EQ(check("'two words'", "A=1 B", fake), "Invalid ACP environment variable");
  // This test installs no adapter, so the check with an adapter id ends at the missing
  // installation and does not reach the row's own command.
  EXPECT_EQ(rt_.block_on(check_agent_acp_support(true, row, std::nullopt, "codex-acp")).error().message,
            "Agent support needs to be installed.");
}

}  // namespace
}  // namespace olva::core::agents
