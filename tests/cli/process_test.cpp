// The console program's exit statuses and reports, as a person or a script sees them.
#include <gtest/gtest.h>

#include "process.h"

namespace olva::testing {
namespace {

Finished run_olva(const std::vector<std::string>& args, const TempDir& home) {
  Child c(args, {{"HOME", home.path().string()},
                 {"OLVA_HOME", (home.path() / ".olva").string()},
                 {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                 {"XDG_DATA_HOME", (home.path() / "data").string()},
                 {"OLVA_RELAY", "\x01unset"}});
  c.close_input();
  return c.wait();
}

std::string last_line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CliProcess, StatusesAndStreams) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_first;  // first line of standard output ("" for none)
    const char* err_first;  // first line of standard error ("" for none)
  };
  const Case cases[] = {
      {{"--version"}, 0, "olva 0.1.124", ""},
      {{"-V"}, 0, "olva 0.1.124", ""},
      {{"-v"}, 0, "olva 0.1.124", ""},
      {{"--help"}, 0, "Chat with agents and manage organizations, machines and connections", ""},
      {{"help"}, 0, "Chat with agents and manage organizations, machines and connections", ""},
      {{"--no-such-option"}, 2, "", "error: unexpected argument '--no-such-option' found"},
      {{"--agent", "codex", "account", "status"}, 2, "", "error: unexpected argument 'account' found"},
      {{"--model", "m", "--mcp-bridge", "e"}, 2, "", "error: unexpected argument '--mcp-bridge' found"},
      {{"timing", "--help"}, 0, "Show measured activity time in a saved conversation", ""},
      {{"config"}, 2, "", "Read or edit local settings"},
      {{"ls"}, 1, "", "olva: ls is not available in this build"},
      {{"account", "status", "--json"}, 1, "", "olva: account status is not available in this build"},
      {{"-p", "-c"}, 1, "",
       "olva: --continue needs an id with -p: there is no screen to pick one on. `olva history` lists them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto f = run_olva(c.args, home);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(first_line(f.out), c.out_first);
    EXPECT_EQ(first_line(f.err), c.err_first);
  }
  // The usage report ends by pointing to the help, and carries no styling when not on a terminal.
  auto f = run_olva({"--no-such-option"}, home);
  EXPECT_EQ(last_line(f.err), "For more information, try '--help'.");
  EXPECT_EQ(f.err.find('\x1b'), std::string::npos);
}

TEST(CliProcess, RelayRefusedWhenARelayIsSet) {
  TempDir home;
  Child c({"ls"}, {{"HOME", home.path().string()}, {"OLVA_RELAY", "box"}});
  c.close_input();
  auto f = c.wait();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "olva: relaying from this machine is not supported\n");
}

}  // namespace
}  // namespace olva::testing
