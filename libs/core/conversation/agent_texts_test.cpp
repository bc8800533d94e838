/*
 * Pins the exact texts and command lines that agent_texts produces, mostly by comparing whole
 * strings, so a change of wording there needs a matching change here. Recaps are built from one
 * list of frames under several kinds. Agent references and start errors run through tables of
 * cases, with variant indexes standing for the expected form or recovery. The command tests cover
 * the accepted id length, the refused inputs and the nested quoting.
 */
#include "core/conversation/agent_texts.h"

#include <gtest/gtest.h>

namespace olva::core::conversation {
namespace {

namespace frame = pane::protocol::frame;
using pane::protocol::Frame;

TEST(TranscriptRecap, LinesByFrameAndWording) {
  // The leading thought must leave no trace, and the two user frames differ in having attachments
  // or a named author.
  std::vector<Frame> frames{
      frame::Thought{"hmm"},
      frame::User{"fix it", {"a.txt", "b.png"}, {}, std::nullopt},
      frame::User{"and this", {}, {}, pane::protocol::MessageAuthor{"u1", "Ann", std::nullopt}},
      frame::Agent{"ok", ""},
  };
  frame::Tool running;
  running.title = "Run tests";
  // A tool still in progress must be reported as interrupted, while the Other status below must
  // show its own word, "paused".
  running.status = pane::protocol::open_status::InProgress{};
  frames.push_back(running);
  frame::Tool other;
  other.title = "Spawn";
  other.subagent = true;
  other.status = pane::protocol::open_status::Other{"paused"};
  frames.push_back(other);
  // The same frames are rendered under three kinds, so the differences come from the labels and
  // header alone.
  auto rewound = transcript_recap(frames, RecapKind{RecapKind::Rewound{}});
  ASSERT_TRUE(rewound);
  EXPECT_TRUE(rewound->starts_with("This conversation was rewound, so you are picking it up partway."));
  EXPECT_NE(rewound->find("\n\nOperator: fix it\n(attached: a.txt, b.png)\n\nAnn (u1): and this\n\nYou said: ok\n\n"
                          "You ran: Run tests (was interrupted)\n\nYou ran an agent: Spawn (paused)\n\n"
                          "The transcript ends there. What comes next is what the operator is asking you now."),
            std::string::npos)
      << *rewound;
  auto restored = transcript_recap(frames, RecapKind{RecapKind::Restored{}});
  EXPECT_NE(restored->find("Another agent said: ok"), std::string::npos);
  auto taken = transcript_recap(frames, RecapKind{RecapKind::TakeOver{"Codex"}});
  EXPECT_NE(taken->find("was Codex's until now"), std::string::npos);
  EXPECT_NE(taken->find("Codex ran those commands"), std::string::npos);
  // Frames that give no line give no recap at all.
  EXPECT_FALSE(transcript_recap(std::vector<Frame>{frame::Thought{"x"}, frame::Commands{}}, RecapKind{RecapKind::Rewound{}}));
}

TEST(AgentTexts, PreambleAndFolderNote) {
  // Counts bytes of the standing note, so even a one-letter edit to it fails here.
  EXPECT_EQ(with_app_preamble(std::nullopt).size(), 386u);
  EXPECT_EQ(with_app_preamble(std::string("T")), with_app_preamble(std::nullopt) + "\n\nT");
  EXPECT_EQ(folder_move_note("/a", "/b", "T"),
            "This conversation moved from the folder /a to /b, and /b is your working directory now. Paths in the "
            "transcript below may belong to /a, so look before acting on them. Anything left running in /a is still "
            "running there.\n\nT");
}

TEST(AgentTexts, AgentRefForms) {
  struct Case {
    std::string text;
    std::string selected;
    int form;  // 0 plain, 1 with connection, 2 managed
  };
  // The plain rows show what does not split: a capital letter, an agent outside the known ids,
  // nothing before the slash, and no slash. "codex/" and "olva-ai/" still take their special form
  // with an empty remainder.
  for (const auto& c : std::vector<Case>{{"claude", "claude", 0},
                                         {"Claude/x", "Claude/x", 0},
                                         {"gemini/m", "gemini/m", 0},
                                         {"/x", "/x", 0},
                                         {"codex/", "codex", 1},
                                         {"claude/a/b", "claude", 1},
                                         {"olva-ai/", "olva-ai", 2},
                                         {"olva-ai", "olva-ai", 0}}) {
    // The reference holds views into `c.text`, which lives through the loop body; a temporary
    // string would not last until the checks.
    auto ref = split_agent_ref(c.text);
    EXPECT_EQ(selected_agent(ref), c.selected) << c.text;
    // The form number is the alternative's position in AgentRef's variant, so reordering Plain,
    // WithConnection and Managed breaks these rows.
    EXPECT_EQ(static_cast<int>(ref.value.index()), c.form) << c.text;
  }
  EXPECT_EQ(std::get<AgentRef::WithConnection>(split_agent_ref("claude/a/b").value).connection, "a/b");
}

TEST(AgentTexts, FailuresFromStartErrors) {
  using acp::AgentStartError;
  struct Case {
    std::string agent;
    AgentStartError error;
    std::string message;
    std::size_t recovery;  // AgentRecovery index
  };
  // In the second row this sentence sits between other lines and ends in CRLF, so the case checks
  // that the text before it, the line end and the text after it are all cut.
  const std::string repair = "Agent support needs installation or repair.";
  for (const auto& c : std::vector<Case>{
           {"x", AgentStartError{AgentStartError::Refused{"Choose which organization pays for Olva AI."}},
            "Choose which organization pays for Olva AI.", 3},
           {"claude", AgentStartError{AgentStartError::Refused{"first\n" + repair + " Run setup.\r\nmore"}},
            repair + " Run setup.", 1},
           {"claude", AgentStartError::start("boom"), "could not start claude: the agent failed to start or handshake: boom", 1},
           {"gemini", AgentStartError{AgentStartError::NeedsAuth{"gemini", "log in", {}}},
            "Connect Gemini to choose an account sign-in, API key, or existing provider configuration on the machine "
            "running it.",
            0},
           {"mine", AgentStartError{AgentStartError::NeedsAuth{"mine", "log in", {}}}, "mine is not signed in: log in", 0},
       }) {
    auto f = failure_from_start_error(c.agent, c.error);
    EXPECT_EQ(f.message, c.message);
    // By the failures built in agent_texts.cpp, index 0 is SignIn, 1 is Setup and 3 is Payer; the
    // numbers follow the order of the recovery variant.
    EXPECT_EQ(f.recovery.index(), c.recovery) << c.message;
  }
}

TEST(AgentTexts, CommandThroughASavedConnection) {
  // An empty connection returns the agent's own line and leaves the program name unused.
  EXPECT_EQ(*agent_connection_command("codex", "", std::nullopt, "codex-acp", "olva"), "codex-acp");
  // Eighty characters is the longest id accepted. The folder with a space gets quotes, while the
  // plain words stay bare.
  EXPECT_EQ(*agent_connection_command("codex", std::string(80, 'a'), std::string("/my dir"), "x", "/opt/olva"),
            "/opt/olva agents exec --connection " + std::string(80, 'a') + " --cwd '/my dir' --adapter codex");
  // One character over the limit, a dot and a space are each refused with the same message.
  for (std::string bad : {std::string(81, 'a'), std::string("a.b"), std::string("a b")}) {
    auto r = agent_connection_command("codex", bad, std::nullopt, "x", "olva");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid agent connection ID");
  }
}

TEST(AgentTexts, CommandOnAnotherMachine) {
  // The folder is quoted once for the remote shell and the whole line again for the local one, so
  // each inner quote turns into `'\''`. Without a folder, the single word "x" needs no quotes.
  EXPECT_EQ(*ssh_agent_command("box", std::string("/srv/my app"), "olva agents exec --adapter codex"),
            "ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o ConnectTimeout=10 -o ServerAliveInterval=30 -- box "
            "'cd '\\''/srv/my app'\\'' && olva agents exec --adapter codex'");
  EXPECT_EQ(*ssh_agent_command("box", std::nullopt, "x"),
            "ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o ConnectTimeout=10 -o ServerAliveInterval=30 -- box x");
  // A machine name that ssh would take for an option must be refused before any line is built.
  EXPECT_FALSE(ssh_agent_command("-oProxyCommand=x", std::nullopt, "x"));
}

}  // namespace
}  // namespace olva::core::conversation
