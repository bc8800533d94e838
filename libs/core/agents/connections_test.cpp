#include "core/agents/connections.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "base/testing/temp.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

Connection subscription(std::string id, std::string label, std::string agent = "claude") {
  return Connection{std::move(id), std::move(label), std::move(agent), setup::Subscription{}};
}

Connection provider(std::optional<std::string> endpoint, std::optional<std::string> deployment = std::nullopt,
                    std::string label = "Work") {
  return Connection{"p1", std::move(label), "codex",
                    setup::Provider{"org", "azure", std::move(endpoint), std::move(deployment)}};
}

std::string broken(const Connection& c) { return validate_agent_connection(c).value_or("valid"); }

TEST(AgentConnectionRules, IdAgentAndLabel) {
  EXPECT_EQ(broken(subscription(std::string(80, 'a'), "")), "valid");
  for (std::string id : {std::string(81, 'a'), std::string(), std::string("a b"), std::string("a.b")})
    EXPECT_EQ(broken(subscription(id, "x")), "Invalid agent connection ID") << id;
  EXPECT_EQ(broken(subscription("a", "x", "Codex")), "Saved accounts are for Claude and Codex");
  std::string emoji;
  for (int i = 0; i < 254; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(broken(subscription("a", emoji)), "valid");
  EXPECT_EQ(broken(subscription("a", emoji + "x")), "Name the provider connection in at most 254 characters");
  EXPECT_EQ(broken(subscription("a", "a\tb")), "Name the provider connection in at most 254 characters");
  EXPECT_EQ(broken(subscription("a", "a\xC2\x85")), "Name the provider connection in at most 254 characters");
  EXPECT_EQ(broken(provider(std::nullopt, std::nullopt, "   ")), "Name the provider connection in at most 254 characters");
  auto no_org = provider(std::nullopt);
  std::get<setup::Provider>(no_org.setup).organization = " ";
  EXPECT_EQ(broken(no_org), "Choose the organization and saved integration supplying this provider's credentials");
}

TEST(AgentConnectionRules, ProviderEndpointsAndDeployments) {
  const std::string https = "Use an HTTPS provider endpoint, or HTTP on localhost";
  const std::string creds = "Provider endpoints must not contain credentials, query parameters or fragments";
  const std::string whole = "Enter a complete provider endpoint URL";
  struct Case {
    const char* endpoint;
    std::string expected;
  } cases[] = {
      {"https://example.com/openai/v1", "valid"},
      {"HTTP://LOCALHOST:8080/v1", "valid"},
      {"http://127.0.0.1:11434", "valid"},
      {"http://[::1]/v1", "valid"},
      {"http://192.168.1.4/v1", https},
      {"http://localhost.example.com/", https},
      {"https://me@example.com/", creds},
      {"https://me:secret@example.com/", creds},
      {"https://example.com/v1?", creds},
      {"https://example.com/v1#top", creds},
      {"example.com/v1", whole},
      {"localhost:8080", https},
  };
  for (const auto& c : cases) EXPECT_EQ(broken(provider(c.endpoint)), c.expected) << c.endpoint;
  EXPECT_EQ(broken(provider(std::nullopt, "")), "Enter a model or deployment name");
  EXPECT_EQ(broken(provider(std::nullopt, " ")), "Enter a model or deployment name");
  EXPECT_EQ(broken(provider(std::nullopt, "gpt-5")), "valid");
}

TEST(AgentConnectionRules, PicksByIdBeforeLabelAndNamesEveryAmbiguousId) {
  std::vector<Connection> list{subscription("work", "Home"), subscription("home", "Work"),
                               subscription("b2", "work"), subscription("c3", "", "codex")};
  EXPECT_EQ(find_agent_connection(list, std::nullopt, "work")->id, "work");
  EXPECT_EQ(find_agent_connection(list, std::nullopt, "HOME")->id, "work");  // label, never an id, ignores case
  EXPECT_EQ(find_agent_connection(list, std::nullopt, "WORK").error().message,
            "Several saved accounts are called WORK; name one by its ID: home, b2");
  EXPECT_EQ(find_agent_connection(list, "codex", "work").error().message, "No saved account here is called work");
  EXPECT_EQ(find_agent_connection(list, std::nullopt, "").error().message, "No saved account here is called ");
}

TEST(AgentConnectionRules, JsonFormWritesEveryKeyAndRefusesOthers) {
  EXPECT_EQ(base::json::write(provider("https://e.com")),
            R"({"id":"p1","label":"Work","agent":"codex","setup":{"kind":"provider","organization":"org",)"
            R"("integration":"azure","endpoint":"https://e.com","deployment":null}})");
  EXPECT_EQ(base::json::write(subscription("a", "")), R"({"id":"a","label":"","agent":"claude","setup":{"kind":"subscription"}})");
  auto read = read_connections_json(
      R"([{"id":"p","label":"L","agent":"codex","setup":{"kind":"provider","organization":"o","integration":"i"}}])");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(std::get<setup::Provider>((*read)[0].setup).endpoint);
  EXPECT_FALSE(read_connections_json(R"([{"id":"a","label":"","agent":"claude","setup":{"kind":"subscription"},"x":1}])"));
  EXPECT_FALSE(read_connections_json(R"([{"id":"a","label":"","agent":"codex","setup":{"kind":"provider","organization":"o","integration":"i","x":1}}])"));
  EXPECT_FALSE(read_connections_json(R"([{"id":"a","label":"","agent":"claude","setup":{"kind":"other"}}])"));
  EXPECT_FALSE(read_connections_json(R"([{"id":"a","label":"","agent":"claude"}])"));
}

class ConnectionStore : public ::testing::Test {
 protected:
  TempDir home_{"olva-connections"};
  ScopedEnv env_{"OLVA_HOME", home_.path().string()};
  fs::path dir_ = home_.path() / "agent-connections";
  fs::path file_ = dir_ / "connections.json";

  std::string text() { return base::read_file(file_).value_or("<none>"); }
  void write(const std::string& t) {
    fs::create_directories(dir_);
    std::ofstream(file_) << t;
  }
};

TEST_F(ConnectionStore, FirstSaveMakesTheFolderLockAndAPrettySortedFile) {
  EXPECT_TRUE(saved_agent_connections()->empty());
  ASSERT_TRUE(save_agent_connection(subscription("b", "beta")));
  EXPECT_TRUE(fs::exists(dir_ / "connections.lock"));
  ASSERT_TRUE(save_agent_connection(subscription("z", "Zed")));
  ASSERT_TRUE(save_agent_connection(subscription("a", "beta")));
  EXPECT_EQ(text(), R"([
  {
    "id": "z",
    "label": "Zed",
    "agent": "claude",
    "setup": {
      "kind": "subscription"
    }
  },
  {
    "id": "a",
    "label": "beta",
    "agent": "claude",
    "setup": {
      "kind": "subscription"
    }
  },
  {
    "id": "b",
    "label": "beta",
    "agent": "claude",
    "setup": {
      "kind": "subscription"
    }
  }
])");
  // A new label is the only change a save may make.
  ASSERT_TRUE(save_agent_connection(subscription("z", "alpha")));
  EXPECT_EQ((*saved_agent_connections())[0].label, "alpha");
  EXPECT_EQ(save_agent_connection(subscription("z", "alpha", "codex")).error().message,
            "Create another connection to change its agent or authentication route");
  ASSERT_TRUE(remove_saved_agent_connection("not-saved"));
  EXPECT_EQ(saved_agent_connections()->size(), 3u);
  ASSERT_TRUE(remove_saved_agent_connection("z"));
  EXPECT_EQ(saved_agent_connections()->size(), 2u);
  EXPECT_EQ(remove_saved_agent_connection("a b").error().message, "Invalid agent connection ID");
}

TEST_F(ConnectionStore, ProviderSetupCannotChangeUnderItsId) {
  ASSERT_TRUE(save_agent_connection(provider("https://a.example")));
  EXPECT_EQ(save_agent_connection(provider("https://b.example")).error().message,
            "Create another connection to change its agent or authentication route");
  auto as_subscription = provider(std::nullopt);
  as_subscription.setup = setup::Subscription{};
  EXPECT_EQ(save_agent_connection(as_subscription).error().message,
            "Create another connection to change its agent or authentication route");
}

TEST_F(ConnectionStore, BrokenFilesBlockChangesWithTheirSentence) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"   ", "Could not read saved agent connections"},
      {"null", "Could not read saved agent connections"},
      {R"([{"id":"a","label":"","agent":"gemini","setup":{"kind":"subscription"}}])", "Saved accounts are for Claude and Codex"},
      {R"([{"id":"a","label":"","agent":"claude","setup":{"kind":"subscription"}},)"
       R"({"id":"a","label":"x","agent":"claude","setup":{"kind":"subscription"}}])",
       "Agent connection IDs must be unique"},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(saved_agent_connections().error().message, c.message) << c.text;
    EXPECT_EQ(save_agent_connection(subscription("n", "n")).error().message, c.message) << c.text;
    EXPECT_EQ(text(), c.text);
  }
  write("");
  EXPECT_TRUE(saved_agent_connections()->empty());
  write(" [] \n");
  EXPECT_TRUE(saved_agent_connections()->empty());
  write("\xff");
  EXPECT_TRUE(saved_agent_connections().error().message.starts_with(file_.string() + ": ")) << saved_agent_connections().error().message;
}

TEST_F(ConnectionStore, RelabelSkipsChangesThatBreakARule) {
  ASSERT_TRUE(save_agent_connection(subscription("a", "one")));
  ASSERT_TRUE(save_agent_connection(subscription("b", "two")));
  ASSERT_TRUE(relabel_agent_connections(file_, {{"a", std::string(300, 'x')}, {"b", "Second"}, {"c", "none"}}));
  auto list = *saved_agent_connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].label, "Second");
  EXPECT_EQ(list[1].label, "one");
}

TEST_F(ConnectionStore, ALinkedFolderRefusesChangesButStillReads) {
  TempDir elsewhere{"olva-connections-real"};
  fs::create_symlink(elsewhere.path(), dir_);
  std::ofstream(elsewhere.path() / "connections.json") << "[]";
  EXPECT_TRUE(saved_agent_connections());
  EXPECT_EQ(save_agent_connection(subscription("a", "")).error().message,
            "An agent connection directory cannot be a symbolic link");
}

TEST_F(ConnectionStore, AReadOnlyFileRefusesTheWrite) {
  write("[]");
  fs::permissions(file_, fs::perms::owner_read);
  EXPECT_EQ(save_agent_connection(subscription("a", "")).error().message, "configuration is read-only");
  EXPECT_EQ(text(), "[]");
}

TEST_F(ConnectionStore, TwoProcessesSavingAtOnceLoseNothing) {
  constexpr int kEach = 25;
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i)
        if (!save_agent_connection(subscription("p" + std::to_string(p) + "-" + std::to_string(i), "x"))) ++failures;
      ::_exit(failures);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto list = saved_agent_connections();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u * kEach);
}

}  // namespace
}  // namespace olva::core::agents
