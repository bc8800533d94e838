/*
 * Exercises the relay in two layers. The first test feeds JSON text to the router and the word
 * builder and starts no process; the others run a shell script in place of the console program
 * through `answer`, which reads the parameters itself and skips the router. All of them share one
 * scope, so a request passes or is refused by how its words compare with that conversation and
 * pane.
 */
#include "core/agents/relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/temp.h"

namespace olva::core::agents::relay {
namespace {

namespace json = base::json;
using olva::acp::RpcError;

// Dereferences the parse result unchecked, so a text passed here must be valid JSON even when it
// is meant to be refused as an `Ask`.
json::Value parse(std::string_view text) { return *json::parse(text); }

const RelayScope kScope{"conv-1", std::string("pane-7")};

// The method must match exactly: another case, a trailing space, a missing underscore, a longer
// name and an empty one are all declined, although their parameters would be accepted.
TEST(Relay, RoutingReadsAskAndRefusesWhatLeavesTheSendersScope) {
  for (const char* method : {"_OLVA/relay", "_olva/relay ", "olva/relay", "_olva/relay2", ""})
    EXPECT_EQ(route_relay_request(method, parse(R"({"command":"ls","args":[]})"), kScope).kind,
              RelayRoute::Kind::declined)
        << method;

  struct Case {
    const char* params;
    bool accepted;
    // Empty for accepted rows, where it is not looked at.
    const char* phase;  // of a refusal
  } cases[] = {
      {R"({"command":"ls","args":[]})", true, ""},
      {R"({"args":[],"extra":1,"command":"ls"})", true, ""},
      {R"(["ls",[],null])", true, ""},
      {R"({"command":{"ls":null},"args":[]})", true, ""},
      {R"({"command":"pane-rename","args":["Build"],"stdin":null})", true, ""},
      {R"({"command":"intercept","args":["conv-1","hi","--model","m","--no-wait"],"stdin":"x"})", true, ""},
      {R"({"command":"intercept","args":["pane-7","--effort=low"]})", true, ""},
      {R"(["ls",[]])", false, "deserialization"},
      {R"(["ls",[],null,1])", false, "deserialization"},
      {R"({"command":"pane rename","args":[]})", false, "deserialization"},
      {R"({"command":"ls"})", false, "deserialization"},
      {R"({"command":"ls","args":["a",1]})", false, "deserialization"},
      {R"({"command":"ls","args":[],"stdin":3})", false, "deserialization"},
      {R"({"command":"ls","args":[],"command":"ls"})", false, "deserialization"},
      {R"("ls")", false, "deserialization"},
      {R"({"command":"intercept","args":["conv-2","hi"]})", false, "permission"},
      {R"({"command":"intercept","args":["conv-1","--allow"]})", false, "permission"},
      {R"({"command":"intercept","args":["conv-1","--dir","/"]})", false, "permission"},
      {R"({"command":"intercept","args":["conv-1","--agent=x"]})", false, "permission"},
      {R"({"command":"intercept","args":["conv-1","--connection","c"]})", false, "permission"},
      {R"({"command":"intercept","args":["--model","m"]})", false, "permission"},
      {R"({"command":"ls","args":["--json"]})", false, "permission"},
      {R"({"command":"pane-rename","args":["--pane","x"]})", false, "permission"},
  };
  for (const auto& c : cases) {
    json::Value params = parse(c.params);
    RelayRoute r = route_relay_request("_olva/relay", params, kScope);
    // An accepted row ends here, since its error holds nothing to compare; a wrongly refused one
    // prints the error data.
    if (c.accepted) {
      EXPECT_EQ(r.kind, RelayRoute::Kind::accepted) << c.params << ": " << (r.error.data ? json::write(*r.error.data) : "");
      continue;
    }
    // These are ASSERT checks because the lines below dereference the error data, which only a
    // failed route fills.
    ASSERT_EQ(r.kind, RelayRoute::Kind::failed) << c.params;
    EXPECT_EQ(r.error.code, -32602) << c.params;
    EXPECT_EQ(r.error.message, "Invalid params");
    ASSERT_TRUE(r.error.data && r.error.data->is_object()) << c.params;
    // Compared as a sequence, so a missing, additional or reordered key fails.
    std::vector<std::string> keys;
    for (const auto& m : r.error.data->as_object()) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "json", "phase"}));
    EXPECT_EQ(*r.error.data->find("json"), params);
    EXPECT_EQ(r.error.data->find("phase")->as_string(), c.phase) << c.params;
  }
  // One command name turns into two program words: "pane-rename" with "Build" gives pane, rename,
  // Build.
  auto words = relay_command_words(*read_ask(parse(R"({"command":"pane-rename","args":["Build"]})")), kScope);
  EXPECT_EQ(*words, (std::vector<std::string>{"pane", "rename", "Build"}));
  EXPECT_EQ(json::write(Answer{"o", "e", -1}), R"({"stdout":"o","stderr":"e","code":-1})");
}

/// A stand-in console program: prints its words, what its standard input is and holds, a byte that
/// is not UTF-8 on standard error, and exits with 3.
struct FakeProgram {
  // Must stay above `path`, whose initializer reads it; members are initialized in declaration
  // order.
  base::testing::TempDir dir{"olva-relay"};
  std::filesystem::path path = dir.path() / "olva";
  FakeProgram() {
    // The temporary stream closes at the end of this statement, before the script is run; Linux
    // refuses to execute a file still open for writing. In the script, printf repeats its format
    // for each word, so three words print as "pane|rename|Build|", and cat returns only once
    // standard input reaches its end, so an input pipe left open would hang the run until the
    // limit.
    std::ofstream(path) << "#!/bin/sh\n"
                           "printf '%s|' \"$@\"\n"
                           "case $(readlink /proc/self/fd/0) in /dev/null) printf 'null:' ;; *) printf 'pipe:' ;; esac\n"
                           "cat\n"
                           "printf 'bad\\377' >&2\n"
                           "exit 3\n";
    ::chmod(path.c_str(), 0700);
  }
};

// Each call gets its own single-threaded runtime, and a limit of 10 seconds in place of the 300
// second default keeps a hang short. `params` must read as an `Ask`, because the result is
// dereferenced unchecked.
RelayReply answer(const char* params, std::optional<std::filesystem::path> program,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  base::async::Runtime runtime(1);
  return runtime.block_on(answer_relay(*read_ask(parse(params)), kScope, std::move(program), limit));
}

TEST(Relay, AnswerRunsTheCommandWithItsInputAndReportsItsEnd) {
  FakeProgram fake;
  RelayReply r = answer(R"({"command":"pane-rename","args":["Build"],"stdin":null})", fake.path);
  ASSERT_TRUE(r.answer) << (r.error.data ? json::write(*r.error.data) : "");
  EXPECT_EQ(r.answer->stdout_text, "pane|rename|Build|null:");
  // The lone byte 0xFF comes back as U+FFFD, which is EF BF BD in UTF-8, so the captured text can
  // be written as JSON.
  EXPECT_EQ(r.answer->stderr_text, "bad\xEF\xBF\xBD");
  // A nonzero exit still yields an answer; the error is kept for commands that could not run or
  // finish.
  EXPECT_EQ(r.answer->code, 3);

  r = answer(R"({"command":"intercept","args":["conv-1","-"],"stdin":"the prompt\n"})", fake.path);
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.answer->stdout_text, "intercept|conv-1|-|pipe:the prompt\n");
  // An empty text is not the same as null: the program still gets a pipe, one that ends at once,
  // rather than the null device.
  r = answer(R"({"command":"intercept","args":["conv-1","-"],"stdin":""})", fake.path);
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.answer->stdout_text, "intercept|conv-1|-|pipe:");

  r = answer(R"({"command":"ls","args":[]})", std::nullopt);
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.error, (RpcError{-32603, "Internal error", json::Value("this machine has no olva to answer with")}));

  // Here a path is given but no file exists there, so it is the start that fails; only the code is
  // checked, not the wording.
  r = answer(R"({"command":"ls","args":[]})", fake.dir.path() / "missing");
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.error.code, -32603);
}

TEST(Relay, ACommandThatOutlivesTheLimitIsStopped) {
  FakeProgram fake;
  // Rewriting the existing file keeps its 0700 mode. With exec, sleep takes over the shell's
  // process, so no child is left behind holding the output pipes when that process is stopped.
  std::ofstream(fake.path) << "#!/bin/sh\nexec sleep 30\n";
  Ask ask{Relayed::ls, {}, std::nullopt};
  base::async::Runtime runtime(1);
  auto started = std::chrono::steady_clock::now();
  RelayReply r = runtime.block_on(answer_relay(ask, kScope, fake.path, std::chrono::milliseconds(200)));
  // The 5 second bound sits between the 200 ms limit and the 30 second sleep, so it tells a
  // stopped command from one that was waited for, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(r.answer);
  EXPECT_EQ(r.error.code, -32603);
  ASSERT_TRUE(r.error.data && r.error.data->is_string());
  EXPECT_NE(r.error.data->as_string().find("did not finish"), std::string::npos);
}

}  // namespace
}  // namespace olva::core::agents::relay
