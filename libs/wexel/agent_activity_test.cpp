/*
 * Tests the activity model on layouts and terminal tables built by hand, without a client or a
 * session. Small builders make panes, tabs and terminals, and a pane is tied to its terminal only
 * by the address both carry. The first test runs single-pane documents through the whole model to
 * check the status rules, the second checks one larger layout field by field, and the last covers
 * the shortening of command text.
 */
#include "wexel/agent_activity.h"

#include <gtest/gtest.h>

namespace olva::wexel {
namespace {

LayoutPane leaf(std::string id, Shows shows, std::optional<std::string> label = {}) {
  return LayoutPane{std::move(id), std::move(label), std::move(shows)};
}

// The default program is not a chat, so a pane built with it is listed as an agent only if its
// terminal reports or names one.
Shows running(std::string terminal, std::string program = "shell") {
  return shows::Running{PaneProgram(std::move(program)), std::move(terminal)};
}

Tab tab_of(std::string id, Node root, std::string focused) { return Tab{std::move(id), std::nullopt, std::move(root), std::move(focused), false}; }

// The state is passed as text so that a word outside the known set, such as "sleeping", can be
// tried. Without a state the status stays unset, which is a separate path to unknown.
Terminal terminal(std::string address, std::optional<std::string> state = {}, std::uint64_t turn = 0,
                  std::map<std::string, std::string> labels = {}) {
  Terminal t;
  t.address = std::move(address);
  t.state = word::TerminalState::live;
  if (state) {
    t.status.emplace();
    t.status->state = StatusState(*state);
  }
  t.turn = turn;
  t.labels = std::move(labels);
  return t;
}

// Wraps the terminal in the smallest document: one space, one tab, one pane. The pane and the
// table key both use t.address; if they differed, the pane would find no terminal and the result
// would be unknown.
AgentStatus status_in(Terminal t) {
  Document d;
  Space s{"w1", std::nullopt, std::nullopt, {tab_of("w1:t1", leaf("w1:p1", running(t.address)), "w1:p1")}, "w1:t1"};
  d.spaces.push_back(std::move(s));
  std::map<std::string, Terminal> table{{t.address, t}};
  return agent_activity_from_terminals(d, table, 80, 24, "s", std::nullopt).panes.at(0).agent_status;
}

TEST(AgentActivity, StatusComesFromTheTerminalsStateAndTheTurnSeen) {
  struct Case {
    std::optional<std::string> state;
    std::uint64_t turn;
    std::optional<std::string> seen;
    AgentStatus want;
  };
  // A label that cannot be read counts as turn 0, so "-5" and the twenty-digit number leave turn 5
  // unseen and give done. Turn 0 is never above the seen turn, hence idle in the "x" case. Working
  // and blocked ignore turns.
  const Case cases[] = {
      {"done", 5, "5", AgentStatus::idle},       {"done", 5, "4", AgentStatus::done},
      {"done", 5, "+4", AgentStatus::done},      {"done", 5, std::nullopt, AgentStatus::done},
      {"idle", 5, "x", AgentStatus::done},       {"idle", 5, "-5", AgentStatus::done},
      {"done", 5, "+", AgentStatus::done},       {"done", 5, "99999999999999999999", AgentStatus::done},
      {"done", 0, "x", AgentStatus::idle},       {"working", 1, "1", AgentStatus::working},
      {"blocked", 0, {}, AgentStatus::blocked},  {"error", 0, {}, AgentStatus::unknown},
      {"sleeping", 0, {}, AgentStatus::unknown}, {std::nullopt, 3, {}, AgentStatus::unknown},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> labels;
    // No value means the label is absent altogether, which must act like turn 0 as well.
    if (c.seen) labels["olva_seen"] = *c.seen;
    EXPECT_EQ(status_in(terminal("t1", c.state, c.turn, labels)), c.want)
        << c.state.value_or("(none)") << " turn " << c.turn << " seen " << c.seen.value_or("(none)");
  }
}

TEST(AgentActivity, PanesTabsSpacesAndAgentsInLayoutOrder) {
  Document d;
  // With w2 focused, the focused pane of w1's active tab must not become the model's focus.
  d.focused_space = "w2";
  // w1: one tab, a chat (folder) beside an agent's terminal; w2: a shell whose foreground runs
  // something, and a tab whose pane's terminal is gone.
  Space w1{"w1", std::nullopt, std::nullopt,
           {tab_of("w1:t1",
                   Split(SplitDirection::right, 0.5f, leaf("w1:p1", shows::NewChat{"/home/me/proj/"}),
                         leaf("w1:p2", running("a", "chat"), "helper")),
                   "w1:p2")},
           "w1:t1"};
  Space w2{"w2", std::nullopt, "/home/me", {}, "w2:t3"};
  w2.tabs.push_back(tab_of("w2:t2", leaf("w2:p3", running("b")), "w2:p3"));
  w2.tabs.push_back(tab_of("w2:t3", leaf("w2:p4", running("gone")), "w2:p4"));
  Space w3{"w3", std::nullopt, "///", {}, ""};
  d.spaces = {std::move(w1), std::move(w2), std::move(w3)};

  Terminal a = terminal("a", "blocked", 0, {{"agent", "claude"}});
  // An empty app makes the model fall back to the "agent" label.
  a.status->app = "";
  a.cwd = "/home/me/proj";
  a.title = "Fixing";
  a.pid = 10;
  // Same pid as the terminal, so no separate command is expected to be running.
  a.foreground = Foreground{10, "claude", {"claude"}, "/home/me/proj"};
  Terminal b = terminal("b", "idle");
  b.status->app = "codex";
  b.labels["agent"] = "ignored";
  b.pid = 20;
  // Pid 21 differs from the terminal's 20, so the command is shown. The empty folder must turn
  // into no value.
  b.foreground = Foreground{21, "cargo", {"cargo", "test", "--workspace"}, ""};
  // The table takes copies, so changes to a or b after this line would not reach the model.
  std::map<std::string, Terminal> table{{"a", a}, {"b", b}};

  // Home is given with a trailing slash while w2's folder has none; the label "~" below shows that
  // the two still match.
  AgentActivity m = agent_activity_from_terminals(d, table, 120, 40, "olva", "/home/me/");
  EXPECT_EQ(m.name, "olva");
  ASSERT_EQ(m.panes.size(), 4u);
  const PaneActivity& chat = m.panes[0];
  // A new chat's folder is passed on as written, trailing slash included.
  EXPECT_EQ(chat.cwd, "/home/me/proj/");
  EXPECT_EQ(chat.agent_status, AgentStatus::unknown);
  const PaneActivity& agent = m.panes[1];
  EXPECT_TRUE(agent.focused);
  EXPECT_EQ(agent.agent, "claude") << "the label, as the status names no app";
  EXPECT_EQ(agent.running, std::nullopt) << "the foreground is the terminal's own process";
  EXPECT_EQ(agent.label, "helper");
  EXPECT_EQ(agent.title, "Fixing");
  EXPECT_EQ(m.panes[2].agent, "codex") << "the status's app wins";
  EXPECT_EQ(m.panes[2].running, "cargo test --workspace");
  EXPECT_EQ(m.panes[2].foreground_cwd, std::nullopt);
  // The terminal "gone" is not in the table, yet its pane is still listed, with nothing but layout
  // facts.
  EXPECT_EQ(m.panes[3].cwd, std::nullopt);
  EXPECT_TRUE(m.panes[3].labels.empty());

  ASSERT_EQ(m.tabs.size(), 3u);
  // The tab holds an unknown and a blocked pane, and blocked has the highest rank.
  EXPECT_EQ(m.tabs[0].status, AgentStatus::blocked);
  // Numbers start again in each space: the third tab overall is the second of w2.
  EXPECT_EQ(m.tabs[2].number, 2u);
  EXPECT_TRUE(m.tabs[2].active);
  EXPECT_EQ(m.layouts.size(), 3u);
  ASSERT_EQ(m.spaces.size(), 3u);
  EXPECT_EQ(m.spaces[0].folder, "/home/me/proj/") << "its first pane's folder";
  EXPECT_EQ(m.spaces[0].label, "proj");
  EXPECT_EQ(m.spaces[1].label, "~");
  EXPECT_TRUE(m.spaces[1].focused);
  // Terminal b is idle at turn 0 with nothing seen, and 0 is not above 0. Idle outranks the
  // unknown of the other pane.
  EXPECT_EQ(m.spaces[1].status, AgentStatus::idle);
  EXPECT_EQ(m.spaces[2].label, "///") << "only separators: the folder itself";
  EXPECT_EQ(m.spaces[2].status, AgentStatus::unknown) << "a space without tabs";
  // Focus comes from the layout alone, so it may rest on a pane without a terminal.
  EXPECT_EQ(m.focused_tab, "w2:t3");
  EXPECT_EQ(m.focused_pane, "w2:p4");

  // The chat's terminal (a chat program) and the one naming an agent; not the new chat.
  ASSERT_EQ(m.agents.size(), 2u);
  EXPECT_EQ(m.agents[0].terminal, "a");
  EXPECT_EQ(m.agents[0].status, AgentStatus::blocked);
  EXPECT_EQ(m.agents[1].agent, "codex");

  // Without spaces the walk adds nothing, and the focus fields stay unset.
  AgentActivity empty = agent_activity_from_terminals(Document{}, {}, 80, 24, "", std::nullopt);
  EXPECT_TRUE(empty.panes.empty() && empty.spaces.empty() && empty.agents.empty());
  EXPECT_EQ(empty.focused_pane, std::nullopt);
}

TEST(AgentActivity, ForegroundCommandTextIsCutAtSixtyCharacters) {
  auto text = [](std::string name, std::vector<std::string> argv) {
    return foreground_command_text(Foreground{1, std::move(name), std::move(argv), ""});
  };
  // Sixty characters fit exactly and stay whole; with 61, the first 59 and the ellipsis make sixty
  // again.
  EXPECT_EQ(text(std::string(60, 'x'), {}), std::string(60, 'x'));
  EXPECT_EQ(text(std::string(61, 'x'), {}), std::string(59, 'x') + "\u2026");
  // Characters, not bytes: sixty two-byte letters stay whole.
  std::string wide;
  // 120 bytes but 60 characters, so a limit counted in bytes would cut this text.
  for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(text(wide, {}), wide);
  // The first argument is left out because the name already stands for it, and "a b" is joined
  // without quotes.
  EXPECT_EQ(text("vim", {"vim", "a b", "c"}), "vim a b c");
}

}  // namespace
}  // namespace olva::wexel
