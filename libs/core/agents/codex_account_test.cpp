/*
 * Runs the account operations end to end against a Python script started as the child process. A
 * test writes the script's answers as files in a temporary folder, runs an operation, and checks
 * the result text, the progress events and the lines logged in in.log. These files last through
 * the whole test, so the log grows from run to run and the signed marker stays until it is
 * removed, which makes the order of the removals matter. The last test instead checks how a
 * signed-in account is named, using a fake tools home.
 */
#include "core/agents/codex_account.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "base/async/mpsc.h"
#include "base/async/timer.h"
#include "base/json/write.h"
#include "base/testing/temp.h"
#include "core/agents/agent_login.h"
#include "core/agents/agent_tools_test_support.h"

namespace olva::core::agents {
namespace {

namespace async = base::async;
namespace fs = std::filesystem;
using testing::write_script;
using testing::write_text;

// A stand-in app server: every line it reads goes to `in.log`; it answers by the request's
// method from the files of its folder (`<method with / as _>.json`: the whole answer line, `{id}`
// standing for nothing: answers carry their own ids), and after a device-code start it prints
// `completed.json` once. `banner` is printed first; `die` makes it print "  boom  " on its error
// output and exit 1 before answering anything.
constexpr const char* kServer = R"PY(import json, os, sys, time
d = os.path.dirname(os.path.abspath(__file__))
def f(name):
    p = os.path.join(d, name)
    return open(p).read().strip() if os.path.exists(p) else None
if f("die") is not None:
    sys.stderr.write(f("die") + "\n"); sys.stderr.flush(); sys.exit(1)
if f("banner") is not None:
    print(f("banner"), flush=True)
for line in sys.stdin:
    open(os.path.join(d, "in.log"), "a").write(line)
    msg = json.loads(line)
    method = msg.get("method", "")
    kind = method.replace("/", "_")
    if method == "account/login/start":
        kind += "_" + msg["params"]["type"]
    if method == "account/read" and f("account_read_after.json") is not None and os.path.exists(os.path.join(d, "signed")):
        kind = "account_read_after"
    answer = f(kind + ".json")
    if answer is not None:
        print(answer, flush=True)
    if kind == "account_login_start_chatgptDeviceCode":
        open(os.path.join(d, "signed"), "w").write("1")
        for extra in ("other_completed.json", "completed.json"):
            if f(extra) is not None:
                print(f(extra), flush=True)
)PY";

// GoogleTest builds a new fixture for each test, so no answer file, log or marker passes from one
// test to another.
class CodexDriver : public ::testing::Test {
 protected:
  CodexDriver() {
    write_text(dir_.path() / "server.py", kServer);
    // The driver sends its first real request only after answer 0, so this file is needed before
    // any operation can get further.
    answer("initialize", R"({"id":0,"result":{"userAgent":"x"}})");
  }

  // The kind is the method with its slashes as underscores, plus the type for a login start:
  // account/login/start with apiKey becomes account_login_start_apiKey.
  void answer(const std::string& kind, const std::string& line) { write_text(dir_.path() / (kind + ".json"), line); }
  // The account text is inserted as raw JSON, so passing null gives a JSON null and not a string.
  void account(const std::string& account_json, bool requires_auth = true) {
    answer("account_read", R"({"id":1,"result":{"account":)" + account_json + R"(,"requiresOpenaiAuth":)" +
                               (requires_auth ? "true" : "false") + "}}");
  }

  struct Run {
    base::Result<base::json::Value> result;
    std::vector<SignInProgress> events;
  };

  // Blocks until the operation has ended, then drains the channel without waiting, since the
  // events were queued during the run. It needs python3 on the machine.
  Run run(CodexAccountOperation op) {
    async::Command command("python3");
    command.arg((dir_.path() / "server.py").string());
    auto [tx, rx] = async::mpsc::unbounded_channel<SignInProgress>();
    auto result = rt_.block_on(run_codex_account_operation(std::move(command), op, std::move(tx)));
    Run out{std::move(result), {}};
    while (auto e = rx.try_recv()) out.events.push_back(std::move(*e));
    return out;
  }

  // Returns the lines of all runs since in.log was last removed, or none if the file does not
  // exist.
  std::vector<std::string> sent() {
    std::ifstream in(dir_.path() / "in.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Success becomes JSON text and failure its message, so one comparison covers both and an
  // unexpected error shows up in the output.
  std::string text(const Run& r) { return r.result ? base::json::write(*r.result) : r.result.error().message; }

  // Declared before the runtime and so destroyed after it: the folder is still there while the
  // runtime shuts down.
  base::testing::TempDir dir_{"olva-codex"};
  async::Runtime rt_{2, 2};
};

// The version is written out here, so it has to change together with base::kVersion or the
// comparisons with sent() fail.
const std::string kInit = R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"olva","version":"0.1.124"}}})";
const std::string kInitialized = R"({"method":"initialized"})";

TEST_F(CodexDriver, ReadingAnAccountAndItsUsage) {
  // The extra field tells the two reads apart: the account read passes it through, the usage read
  // drops it.
  account(R"({"type":"chatgpt","email":"a@x","planType":"plus","extra":1})");
  EXPECT_EQ(text(run(codex_op::ReadAccount{})),
            R"({"account":{"type":"chatgpt","email":"a@x","planType":"plus","extra":1},"requiresOpenaiAuth":true})");
  EXPECT_EQ(sent(), (std::vector<std::string>{kInit, kInitialized, R"({"id":1,"method":"account/read","params":{"refreshToken":false}})"}));

  answer("account_rateLimits_read", R"({"id":4,"result":{"primary":{"usedPercent":5}}})");
  EXPECT_EQ(text(run(codex_op::ReadUsage{})),
            R"({"account":{"type":"chatgpt","email":"a@x","planType":"plus"},"requiresOpenaiAuth":true,)"
            R"("rateLimits":{"primary":{"usedPercent":5}}})");
  // An API-key account has no limits to read: no request for them is sent.
  fs::remove(dir_.path() / "in.log");
  account(R"({"type":"apiKey"})");
  EXPECT_EQ(text(run(codex_op::ReadUsage{})),
            R"({"account":{"type":"apiKey","email":null,"planType":null},"requiresOpenaiAuth":true,"rateLimits":null})");
  // The three lines are initialize, initialized and the account read.
  EXPECT_EQ(sent().size(), 3u);

  // Limits before the account, an incomplete status, and a refused read.
  answer("account_read", R"({"id":4,"result":{}})");
  // The script answers the account read with id 4, which stands for limits that come first.
  EXPECT_EQ(text(run(codex_op::ReadUsage{})), "Codex returned usage before its account");
  answer("account_read", R"({"id":1,"result":{"account":null}})");
  EXPECT_EQ(text(run(codex_op::ReadAccount{})), "Codex returned an incomplete account status");
  // A complete result stands beside the error, which shows that the error wins.
  answer("account_read", R"({"id":1,"error":{"code":1},"result":{"account":null,"requiresOpenaiAuth":true}})");
  EXPECT_EQ(text(run(codex_op::ReadAccount{})), "Codex could not read its account on this machine");
}

TEST_F(CodexDriver, LinesThatAreNotAnswersAndAServerThatStops) {
  // Notifications, requests and answers with ids that are not ours are skipped.
  write_text(dir_.path() / "banner", R"({"id":1.0,"result":{}})");
  account("null");
  // The banner's id 1.0 is not an unsigned integer. Taken as answer 1, its empty result would have
  // failed as an incomplete status.
  EXPECT_EQ(text(run(codex_op::ReadAccount{})), R"({"account":null,"requiresOpenaiAuth":true})");
  write_text(dir_.path() / "banner", R"([1,2])");
  EXPECT_TRUE(run(codex_op::ReadAccount{}).result);
  write_text(dir_.path() / "banner", "Codex app server 1.0");
  EXPECT_EQ(text(run(codex_op::ReadAccount{})), "Codex returned an invalid sign-in response");
  fs::remove(dir_.path() / "banner");

  write_text(dir_.path() / "die", "  boom  ");
  EXPECT_EQ(text(run(codex_op::ReadAccount{})), "Codex stopped before the account operation completed (exit code 1): boom");
  // The same stop without the error line, which a usage read leaves out.
  EXPECT_EQ(text(run(codex_op::ReadUsage{})), "Codex stopped before the account operation completed (exit code 1)");
  write_text(dir_.path() / "die", std::string(400, 'e'));
  EXPECT_EQ(text(run(codex_op::ReadAccount{})),
            "Codex stopped before the account operation completed (exit code 1): " + std::string(300, 'e'));
  fs::remove(dir_.path() / "die");

  // The file must be named codex, because the installation text is chosen by the program's file
  // name. Finding the text at position 0 makes this a prefix check.
  async::Command missing((dir_.path() / "codex").string());
  auto started = rt_.block_on(run_codex_account_operation(std::move(missing), codex_op::ReadAccount{}, std::nullopt));
  EXPECT_EQ(started.error().message.rfind("Could not start Codex account management: Agent support needs installation", 0), 0u)
      << started.error().message;
}

TEST_F(CodexDriver, DeviceCodeSignIn) {
  // Already signed in: kept, three lines, one Completed.
  account(R"({"type":"chatgpt"})");
  auto kept = run(codex_op::DeviceSignIn{false});
  EXPECT_EQ(text(kept), R"({"account":{"type":"chatgpt"},"requiresOpenaiAuth":true})");
  // Three lines mean that no login start was sent.
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2], R"({"id":1,"method":"account/read","params":{"refreshToken":true}})");
  EXPECT_EQ(kept.events, (std::vector<SignInProgress>{progress::Completed{}}));

  // No account and no OpenAI sign-in needed: nothing starts.
  fs::remove(dir_.path() / "in.log");
  account("null", false);
  EXPECT_TRUE(run(codex_op::DeviceSignIn{false}).result);
  EXPECT_EQ(sent().size(), 3u);

  // Signed out: the code goes to the person; a notification for another login is ignored.
  fs::remove(dir_.path() / "in.log");
  account("null");
  // The script switches to this answer once the signed marker exists, which it writes at the
  // device-code start. The first read thus finds no account and the second one does.
  answer("account_read_after", R"({"id":1,"result":{"account":{"type":"chatgpt","email":"n@x"},"requiresOpenaiAuth":true}})");
  answer("account_login_start_chatgptDeviceCode",
         R"({"id":2,"result":{"verificationUrl":"https://auth.example/device","userCode":"AB-12","loginId":"L1"}})");
  // Differs from L1 only in case and reports a failure, so the run can succeed only if it is
  // ignored.
  write_text(dir_.path() / "other_completed.json", R"({"method":"account/login/completed","params":{"loginId":"l1","success":false}})");
  write_text(dir_.path() / "completed.json", R"({"method":"account/login/completed","params":{"loginId":"L1","success":true}})");
  auto signed_in = run(codex_op::DeviceSignIn{false});
  EXPECT_EQ(text(signed_in), R"({"account":{"type":"chatgpt","email":"n@x"},"requiresOpenaiAuth":true})");
  // One Completed comes from the notification and the other from the account read that confirms
  // it.
  EXPECT_EQ(signed_in.events, (std::vector<SignInProgress>{progress::Browser{"https://auth.example/device", "AB-12"},
                                                           progress::Completed{}, progress::Completed{}}));
  // Index 3 follows initialize, initialized and the first account read.
  EXPECT_EQ(sent()[3], R"({"id":2,"method":"account/login/start","params":{"type":"chatgptDeviceCode"}})");

  // A refused account read counts as no account; force_new starts anyway.
  fs::remove(dir_.path() / "signed");
  // Both removals matter: without the marker the first read uses account_read again, and with a
  // new log the last line belongs to the runs below.
  fs::remove(dir_.path() / "in.log");
  answer("account_read", R"({"id":1,"error":{"code":-1}})");
  EXPECT_TRUE(run(codex_op::DeviceSignIn{false}).result);
  fs::remove(dir_.path() / "signed");
  account(R"({"type":"chatgpt"})");
  EXPECT_TRUE(run(codex_op::DeviceSignIn{true}).result);
  // The final line is the read sent after the notification, so the forced sign-in went all the way
  // through.
  EXPECT_EQ(sent().back(), R"({"id":1,"method":"account/read","params":{"refreshToken":true}})");

  // The sign-in that did not finish, and one that finished without an account.
  fs::remove(dir_.path() / "signed");
  account("null");
  write_text(dir_.path() / "completed.json", R"({"method":"account/login/completed","params":{"loginId":"L1","success":false}})");
  EXPECT_EQ(text(run(codex_op::DeviceSignIn{false})), "Codex sign-in did not finish. Connect again to try another time.");
  fs::remove(dir_.path() / "signed");
  write_text(dir_.path() / "completed.json", R"({"method":"account/login/completed","params":{"loginId":"L1","success":true}})");
  // The notification reports success but the read after it shows no account, so the sign-in is not
  // accepted.
  answer("account_read_after", R"({"id":1,"result":{"account":null,"requiresOpenaiAuth":true}})");
  EXPECT_EQ(text(run(codex_op::DeviceSignIn{false})), "Codex completed sign-in but could not verify its account on this machine");

  // Device-code answers missing their parts; an insecure or upper-case page is refused.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"verificationUrl":"http://a.example","userCode":"C","loginId":"L"})", "Codex returned no secure sign-in page"},
      {R"({"verificationUrl":"HTTPS://a.example","userCode":"C","loginId":"L"})", "Codex returned no secure sign-in page"},
      {R"({"verificationUrl":"https://","loginId":"L"})", "Codex returned no device code"},
      {R"({"verificationUrl":"https://","userCode":"C"})", "Codex returned no sign-in identifier"}};
  for (const auto& [result, why] : bad) {
    fs::remove(dir_.path() / "signed");
    answer("account_login_start_chatgptDeviceCode", R"({"id":2,"result":)" + result + "}");
    EXPECT_EQ(text(run(codex_op::DeviceSignIn{false})), why) << result;
  }
}

TEST_F(CodexDriver, ApiKeyAndSignOut) {
  account("null");
  answer("account_read_after", R"({"id":1,"result":{"account":{"type":"apiKey"},"requiresOpenaiAuth":true}})");
  answer("account_login_start_apiKey", R"({"id":2,"result":{"type":"apiKey"}})");
  write_text(dir_.path() / "signed", "1");  // the read after the key save sees the key
  // The spaces around the key are deliberate: the request below must carry it unchanged.
  EXPECT_EQ(text(run(codex_op::SaveApiKey{" sk-1 "})), R"({"account":{"type":"apiKey"},"requiresOpenaiAuth":true})");
  EXPECT_EQ(sent()[2], R"({"id":2,"method":"account/login/start","params":{"type":"apiKey","apiKey":" sk-1 "}})");
  // An answer that names another sign-in type is refused even though it is not an error.
  answer("account_login_start_apiKey", R"({"id":2,"result":{"type":"chatgpt"}})");
  EXPECT_EQ(text(run(codex_op::SaveApiKey{"sk"})), "Codex could not save this API key");
  answer("account_login_start_apiKey", R"({"id":2,"error":{}})");
  // An empty error object counts as an error too.
  EXPECT_EQ(text(run(codex_op::SaveApiKey{"sk"})), "Codex could not save this API key");

  fs::remove(dir_.path() / "in.log");
  answer("account_logout", R"({"id":3,"result":{}})");
  account("null");
  // The signed marker is still there from the key save. Without this removal the read after the
  // logout would report the API key account.
  fs::remove(dir_.path() / "account_read_after.json");
  EXPECT_TRUE(run(codex_op::SignOut{}).result);
  EXPECT_EQ(sent(), (std::vector<std::string>{kInit, kInitialized, R"({"id":3,"method":"account/logout"})",
                                              R"({"id":1,"method":"account/read","params":{"refreshToken":false}})"}));
  account(R"({"type":"apiKey"})");
  // The logout itself succeeds here; it is the account still shown by the read that fails the
  // operation.
  EXPECT_EQ(text(run(codex_op::SignOut{})),
            "Codex still reports an active login. Check credentials supplied by the machine's environment.");
  answer("account_logout", R"({"id":3,"error":null})");
  // The error key counts even with a null value, so the failure comes before any account read.
  EXPECT_EQ(text(run(codex_op::SignOut{})), "Codex could not sign out on this machine");
}

TEST_F(CodexDriver, AnAbandonedCallLeavesNoServerBehind) {
  // The exec replaces the shell with sleep under the same process id, so the number in the file is
  // that of the process the driver started.
  write_script(dir_.path() / "hang", "echo $$ > '" + (dir_.path() / "pid").string() + "'\nexec sleep 60\n");
  // The script never answers, so the call can end only by the timeout, which abandons it in the
  // middle of a read.
  auto result = rt_.block_on(async::with_timeout(std::chrono::milliseconds(500),
                                                 run_codex_account_operation(async::Command((dir_.path() / "hang").string()),
                                                                             codex_op::ReadAccount{}, std::nullopt)));
  EXPECT_EQ(result.error().kind, base::ErrorKind::timed_out);
  std::ifstream in(dir_.path() / "pid");
  int pid = 0;
  in >> pid;
  // Guards the kill below: process id 0 would address the test's own process group, and the check
  // would say nothing about the server.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not reaped still counts as existing, so the driver's child must be reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the app server still runs";
}

TEST(CodexAccountCheck, TheSignInKindNamesTheAccount) {
  base::testing::TempDir dir("olva-codex-check");
  testing::FakeToolsHome tools(dir.path());
  async::Runtime rt(2, 2);
  // The shown text is the expected name, or the expected reason when the state is unknown. No
  // account means that no file is written.
  struct Case {
    std::optional<std::string> account;
    LoginState state;
    std::string shown;
  };
  // An API key is named as such even if an email is present, while a ChatGPT account shows its
  // email or, without one, a general name. Another type is shown as it stands, even when empty,
  // but a missing type makes the state unknown.
  const Case cases[] = {
      {R"({"type":"apiKey","email":"k@x"})", LoginState::signed_in, "API key"},
      {R"({"type":"chatgpt","email":"c@x"})", LoginState::signed_in, "c@x"},
      {R"({"type":"chatgptAuthTokens"})", LoginState::signed_in, "ChatGPT account"},
      {R"({"type":""})", LoginState::signed_in, ""},
      {R"({"type":"enterprise"})", LoginState::signed_in, "enterprise"},
      {R"({"email":"e@x"})", LoginState::unknown, "Codex returned an account without its sign-in type"},
      {std::nullopt, LoginState::signed_out, ""}};
  for (const auto& c : cases) {
    // The file of the previous case has to go, or the case without an account would still find
    // one.
    fs::remove(dir.path() / ".codex" / "account.json");
    if (c.account) write_text(dir.path() / ".codex" / "account.json", *c.account);
    auto got = rt.block_on(check_account_sign_in("codex", std::nullopt));
    ASSERT_TRUE(got) << c.account.value_or("null");
    EXPECT_EQ(got->state, c.state) << c.account.value_or("null");
    // The reason is compared only for the unknown state, and a missing name is read as empty text,
    // as the signed-out case expects.
    EXPECT_EQ(got->state == LoginState::unknown ? got->reason : got->name.value_or(""), c.shown) << c.account.value_or("null");
  }
}

}  // namespace
}  // namespace olva::core::agents
