// The pure parts of the session traffic: update readers, session options, error classification,
// content previews, file line slicing and bounded terminal output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/temp.h"
#include "core/acp/client_handlers.h"
#include "core/acp/content_preview.h"
#include "core/acp/session_requests.h"
#include "core/acp/start_error.h"
#include "core/acp/transcript_records.h"
#include "core/acp/update_intake.h"

namespace olva::core::acp {
namespace {

namespace json = base::json;
namespace fb = pane::protocol::file_body;
// The text must be valid JSON, since the parse result is unwrapped at once.
json::Value j(std::string_view text) { return json::parse(text).value(); }

TEST(UpdateReaders, UsageCountsAsyncTasksAndTerminalItems) {
  // Counts are cut, not rounded: 1999 gives 1k, and 999'999 stays at 999k instead of becoming
  // 1000k. From a million on there is one decimal, which is left out when it is zero.
  EXPECT_EQ(compact_count(999), "999");
  EXPECT_EQ(compact_count(1999), "1k");
  EXPECT_EQ(compact_count(999'999), "999k");
  EXPECT_EQ(compact_count(1'000'000), "1M");
  EXPECT_EQ(compact_count(1'500'000), "1.5M");
  EXPECT_EQ(compact_count(12'340'000), "12.3M");
  struct Level { const char* update; std::optional<UsageLevel> level; };
  // The level follows used/size: 75 of 100 is already warm, 74 is still calm. A size of 0 must not
  // lead to a division and counts as calm, use beyond the size counts as full, and a negative
  // count gives no reading at all.
  for (auto [u, level] : std::vector<Level>{{R"({"used":75,"size":100})", UsageLevel::warm},
                                            {R"({"used":74,"size":100})", UsageLevel::calm},
                                            {R"({"used":5,"size":0})", UsageLevel::calm},
                                            {R"({"used":200,"size":100})", UsageLevel::full},
                                            {R"({"used":-1,"size":100})", std::nullopt}}) {
    auto r = usage_from_update(j(u));
    ASSERT_EQ(r.has_value(), level.has_value()) << u;
    if (r) EXPECT_EQ(r->level, *level) << u;
  }
  // A cost with nothing but an amount is left out, while the reading around it is still delivered.
  EXPECT_FALSE(usage_from_update(j(R"({"used":1,"size":2,"cost":{"amount":1}})"))->cost);
  // The state picks the alternative: running gives Changed, completed gives Ended. Ended carries
  // just the task id, so the output path in the second update is not passed on.
  EXPECT_EQ(async_task_from_update(j(R"({"sessionUpdate":"async_task_state_update","asyncTaskId":"a","state":"running"})")),
            (AsyncTaskUpdate{AsyncTaskUpdate::Changed{"a", std::nullopt}}));
  EXPECT_EQ(async_task_from_update(j(R"({"sessionUpdate":"async_task_state_update","asyncTaskId":"a","state":"completed","outputFilePath":"/o"})")),
            (AsyncTaskUpdate{AsyncTaskUpdate::Ended{"a"}}));
  // Without a task id there is nothing to attach the update to, so none is produced.
  EXPECT_FALSE(async_task_from_update(j(R"({"sessionUpdate":"async_task_spawned"})")));
  // Output is listed before exit although the JSON has them the other way round, so a reader sees
  // the last text before the end. Missing data reads as empty text. The exit code is reduced to 32
  // bits: 4294967297 is 2^32 + 1 and becomes 1.
  auto items = terminal_items_from_update(
      j(R"({"_meta":{"terminal_exit":{"terminal_id":"t","exit_code":4294967297},"terminal_output":{"terminal_id":"t"}}})"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (TerminalMetaItem{TerminalMetaItem::Output{"t", ""}}));
  EXPECT_EQ(items[1], (TerminalMetaItem{TerminalMetaItem::Exit{"t", 1, std::nullopt}}));
  // A negative exit code does not wrap round to a large number; the exit is still reported, but
  // without a code.
  auto negative = terminal_items_from_update(j(R"({"_meta":{"terminal_exit":{"terminal_id":"t","exit_code":-1}}})"));
  EXPECT_EQ(negative[0], (TerminalMetaItem{TerminalMetaItem::Exit{"t", std::nullopt, std::nullopt}}));
  // A state this reader does not know yields nothing and is not mapped to a known one.
  EXPECT_EQ(sdk_state_change(j(R"({"subtype":"session_state_changed","state":"stopped"})")), std::nullopt);
}

TEST(UpdateReaders, FramesByKind) {
  // The numbers are positions in the frame variant, so reordering its alternatives changes what
  // these cases mean.
  struct Case { const char* update; std::vector<std::size_t> kinds; };
  // In the second case the array gives one frame per readable block: the text becomes 1, the image
  // 2, and the bare number 7 is skipped. For plans an empty array is a valid empty plan, while an
  // object in its place gives no frame. A user message without content still makes a frame, but an
  // empty thought or an agent message without content does not.
  const std::vector<Case> cases = {
      {R"({"sessionUpdate":"agent_message_chunk"})", {}},
      {R"({"sessionUpdate":"agent_message_chunk","content":[{"type":"text","text":"a"},{"type":"image","data":"x","mimeType":"image/png"},7]})", {1, 2}},
      {R"({"sessionUpdate":"plan","entries":{}})", {}},
      {R"({"sessionUpdate":"plan","entries":[]})", {5}},
      {R"({"sessionUpdate":"plan_update","plan":"x"})", {}},
      {R"({"sessionUpdate":"user_message_chunk"})", {0}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":""}})", {}},
      {R"({"sessionUpdate":"olva:switched","what":"model"})", {7}},
      {R"({"sessionUpdate":"session_info_update"})", {}},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> kinds;
    for (const auto& f : frames_from_update(j(c.update))) kinds.push_back(f.index());
    EXPECT_EQ(kinds, c.kinds) << c.update;
  }
  // Gaps in a step are filled in: no content becomes empty text, no priority becomes medium, and
  // the unknown status is kept under "other" so that it is not lost. A plan with an id of its own
  // uses that id as its label too.
  auto plan = frames_from_update(j(R"({"sessionUpdate":"plan_update","plan":{"id":"side","entries":[{"status":"odd"}]}})"));
  const auto& p = std::get<pane::protocol::frame::Plan>(plan.at(0));
  EXPECT_EQ(p.plan_id, "side");
  EXPECT_EQ(p.label, "side");
  EXPECT_EQ(json::write(json::to_value(p.steps[0])), R"({"content":"","status":{"other":"odd"},"priority":"medium"})");
  // The id "main" is special: such a plan gets no label.
  auto main_plan = frames_from_update(j(R"({"sessionUpdate":"plan_update","plan":{"id":"main","entries":[]}})"));
  EXPECT_EQ(std::get<pane::protocol::frame::Plan>(main_plan.at(0)).label, std::nullopt);
  auto event = frames_from_update(j(R"({"sessionUpdate":"olva:switched","what":"model"})"));
  // The update has neither an old nor a new value. Both read as empty, which leaves the double
  // space and the trailing one.
  EXPECT_EQ(std::get<pane::protocol::frame::Event>(event.at(0)).text, "model switched from  to ");
  // Our own message record reads back into its User frame.
  pane::protocol::Attachment file{"notes.txt", pane::protocol::attachment::File{"/tmp/a b.txt", std::nullopt}};
  // Writes a message record and reads it back, so the writer and the reader must change together.
  // The file attachment arrives twice, as a plain name and as a link whose query has / as %2F and
  // the space as +.
  auto user = frames_from_update(user_message_update("hi", {file}, pane::protocol::MessageAuthor{"u1", "Ann", std::nullopt}));
  const auto& u = std::get<pane::protocol::frame::User>(user.at(0));
  EXPECT_EQ(u.text, "hi");
  EXPECT_EQ(u.attachments, std::vector<std::string>{"notes.txt"});
  ASSERT_EQ(u.content.size(), 1u);
  EXPECT_EQ(std::get<pane::protocol::tool_content::Link>(u.content[0]).uri, "olva-file://open?path=%2Ftmp%2Fa+b.txt");
  EXPECT_EQ(u.author->name, "Ann");
  // The prompt mark is written even when there is no author and no attachment.
  EXPECT_EQ(json::write(user_message_update("x", {}, std::nullopt).find("_meta")->as_object()), R"({"olva":{"prompt":true}})");
}

// Follows one set of cells through three phases: no session known yet, session "s" being stopped,
// and session "s" active. The order matters, because each phase builds on the cells left by the
// one before.
TEST(UpdateIntake, SessionSlotStopFlagAndToolCallIndex) {
  auto [tx, rx] = base::async::mpsc::unbounded_channel<SessionEvent>();
  SessionCells cells;
  // Empties the channel, so each expectation covers just the events sent since the previous drain.
  auto drain = [&rx] {
    std::vector<std::size_t> kinds;
    while (auto e = rx.try_recv()) kinds.push_back(e->value.index());
    return kinds;
  };
  // Positions in the SessionEvent variant, to be kept in step with its declaration.
  constexpr std::size_t kFrame = 0, kRaw = 1, kOptions = 4, kTerminal = 6, kIdle = 9, kAsync = 10;
  // One update with two payloads: a tool call and, in _meta, terminal output. It therefore yields
  // a Frame and a Terminal event, after the Raw one.
  auto tool = j(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"Build","_meta":{"terminal_output":{"terminal_id":"x","data":"d"}}})");
  handle_session_notification("other", tool, cells, tx);  // empty slot: taken
  EXPECT_EQ(drain(), (std::vector<std::size_t>{kRaw, kFrame, kTerminal}));
  handle_session_notification("s", j(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","title":""})"), cells, tx);
  // An empty title in a later update does not overwrite the one remembered from the first call.
  EXPECT_EQ(cells.tool_calls.entries["t"].title, "Build");
  handle_session_notification("s", j(R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})"), cells, tx);
  // The tool call update gives Raw and Frame. The mode change gives Raw and Options, as it has no
  // frame of its own.
  EXPECT_EQ(drain(), (std::vector<std::size_t>{kRaw, kFrame, kRaw, kOptions}));
  // The result differs by kind: `async_task` comes back with a value, `async_task_spawned` without
  // one. Together the two calls queue a single Raw.
  EXPECT_TRUE(handle_raw_update(RawUpdate{"s", j(R"({"sessionUpdate":"async_task"})")}, cells, tx).has_value());
  EXPECT_FALSE(handle_raw_update(RawUpdate{"s", j(R"({"sessionUpdate":"async_task_spawned"})")}, cells, tx).has_value());
  EXPECT_EQ(drain(), (std::vector<std::size_t>{kRaw}));  // no task id: no AsyncTask
  SdkMessage idle{"s", j(R"({"subtype":"session_state_changed","state":"idle"})")};
  // Stricter than the session notifications above: with no session id stored, an SDK message is
  // dropped instead of being accepted.
  handle_sdk_message(idle, cells, tx);
  EXPECT_TRUE(drain().empty());  // the slot is empty
  cells.session_id = "s";
  // While the stop flag is set, updates for the right session are discarded, but the idle message
  // must still get through.
  cells.stop = true;
  handle_session_notification("s", tool, cells, tx);
  handle_raw_update(RawUpdate{"s", j(R"({"sessionUpdate":"async_task_spawned","asyncTaskId":"a"})")}, cells, tx);
  handle_sdk_message(idle, cells, tx);
  EXPECT_EQ(drain(), (std::vector<std::size_t>{kIdle}));
  cells.stop = false;
  // The slot now holds "s", so an update for another session is ignored. What is drained below
  // comes from the second call alone.
  handle_session_notification("other", tool, cells, tx);
  handle_raw_update(RawUpdate{"s", j(R"({"sessionUpdate":"async_task_spawned","asyncTaskId":"a"})")}, cells, tx);
  EXPECT_EQ(drain(), (std::vector<std::size_t>{kRaw, kAsync}));
  // Both forms of the records' params; a number as the session id does not read.
  EXPECT_TRUE(read_raw_update(j(R"(["s",{"sessionUpdate":"x"}])")));
  // The message itself may be plain text; it does not have to be an object.
  EXPECT_TRUE(read_sdk_message(j(R"({"sessionId":"s","message":"text"})")));
  EXPECT_FALSE(read_raw_update(j(R"({"sessionId":1,"update":{}})")));
  // The positional form needs both elements.
  EXPECT_FALSE(read_raw_update(j(R"(["s"])")));
}

TEST(SessionOptions, MergeRoutesAndNormalization) {
  // The input mixes the newer configOptions with the older modes and models lists. Of the four
  // config options, `m` and `ag` survive: `x` is not a select, and `fast` is a select without a
  // current value.
  auto state = session_options_from_response(j(R"({
    "configOptions": [
      {"id": "m", "type": "select", "category": "mode", "currentValue": "z",
       "options": [{"value": "a"}, {"name": "", "group": "G", "options": [{"value": "b", "name": "Bee"}]}]},
      {"id": "x", "type": "toggle"}, {"id": "fast", "type": "select", "options": [{"value": "on"}]},
      {"id": "ag", "name": "AGENT", "type": "select", "currentValue": "q"}
    ],
    "modes": {"currentModeId": "ask", "availableModes": [{"id": "ask", "name": "Ask"}]},
    "models": {"currentModelId": "gpt", "availableModels": [{"modelId": "gpt"}]}
  })"));
  ASSERT_EQ(state.merged.size(), 3u);
  EXPECT_EQ(state.merged[0].id, "model");  // the older models list fills the kind nothing else covers, and sorts first
  EXPECT_EQ(state.merged[0].label, "");    // its entry has no name
  EXPECT_EQ(state.merged[1].id, "m");      // the agent's mode option hides the older modes
  // The lists name just two values, a and the grouped b, while the current value z is in neither
  // of them.
  EXPECT_EQ(state.merged[1].choices.size(), 3u);
  EXPECT_EQ(state.merged[1].choices[1].group, "G");
  EXPECT_EQ(state.merged[1].label, "z");
  EXPECT_EQ(state.merged[1].opens, "pick_mode");
  // The name sent by the agent was AGENT; the option is shown under this one instead.
  EXPECT_EQ(state.merged[2].name, "Custom agent");
  // A route records how a later change must be sent, so an option built from the older models list
  // may not go out as a config option. Hidden or dropped options have no route.
  EXPECT_EQ(state.routes.at("model"), OptionRoute::model);
  EXPECT_EQ(state.routes.at("m"), OptionRoute::config_option);
  EXPECT_FALSE(state.routes.contains("fast"));
  EXPECT_FALSE(state.routes.contains("mode"));
  // An empty value does not clear the option; it ends up at a, the first value listed.
  apply_option_value(state, "m", "");
  EXPECT_EQ(state.merged[1].current, "a");
  // The older modes and models are remembered in the state, so replacing the config options can
  // bring back an entry they had hidden.
  replace_agent_options(state, j(R"({"configOptions": []})"));
  ASSERT_EQ(state.merged.size(), 2u);  // only what the older fields give, now the mode too
  EXPECT_EQ(state.merged[1].id, "mode");
  EXPECT_EQ(state.routes.at("mode"), OptionRoute::mode);
  // Keys are single digits: index 8 gets "9", and from index 9 on there is no key.
  std::vector<Choice> eleven(11);
  number_choice_keys(eleven);
  EXPECT_EQ(eleven[8].key, "9");
  EXPECT_EQ(eleven[9].key, std::nullopt);
}

TEST(AgentErrors, TextsAndClassifications) {
  using olva::acp::RpcError;
  // The data is a JSON string with blanks around the word. agent_error_text unwraps and trims it,
  // while text() appends it to the message as raw JSON, quotes and blanks included.
  RpcError busy{-32603, "Internal error", j(R"(" busy ")")};
  EXPECT_EQ(agent_error_text(busy), "busy");
  EXPECT_EQ(busy.text(), R"(Internal error: " busy ")");
  // With an empty message the code itself serves as the text.
  EXPECT_EQ((RpcError{-32601, "", std::nullopt}).text(), "-32601");
  // Blank details do not count, so the search goes on to the data member, which is trimmed.
  EXPECT_EQ(agent_error_text(RpcError{1, "m", j(R"({"details":"  ","data":" quota "})")}), "quota");
  struct Case { RpcError error; SettingOutcome outcome; };
  // A rate limit is recognized by its errorKind, by the phrase in any case, or by 429 as a number
  // of its own. The 429 inside 4290 or 1429 does not match. In the last case the blank data wins
  // over the message "m", which leaves an empty text.
  const std::vector<Case> cases = {
      {{1, "m", j(R"({"errorKind":"rate_limit","details":"  slow down "})")}, {SettingOutcome::RateLimited{"slow down"}}},
      {{1, "Hit the Rate Limit", std::nullopt}, {SettingOutcome::RateLimited{"Hit the Rate Limit"}}},
      {{1, "status 429 from upstream", std::nullopt}, {SettingOutcome::RateLimited{"status 429 from upstream"}}},
      {{1, "status 4290", std::nullopt}, {SettingOutcome::Other{"status 4290"}}},
      {{1, "code 1429", std::nullopt}, {SettingOutcome::Other{"code 1429"}}},
      {{1, "m", j(R"("   ")")}, {SettingOutcome::Other{""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_setting_error(c.error), c.outcome) << c.error.message;
  EXPECT_EQ(classify_prompt_error(RpcError{-32000, "Authentication required", std::nullopt}, false),
            (TurnOutcome{TurnOutcome::SignInRequired{"Authentication required"}}));
  // Unlike a setting, a prompt has no separate outcome for the rate limit here: it fails with the
  // full text, data included.
  EXPECT_EQ(classify_prompt_error(RpcError{-32603, "x", j(R"({"errorKind":"rate_limit"})")}, false),
            (TurnOutcome{TurnOutcome::Failed{R"(x: {"errorKind":"rate_limit"})"}}));
  // The flag wins over the error: the code that led to a sign-in request above ends as Cancelled
  // here.
  EXPECT_EQ(classify_prompt_error(RpcError{-32000, "x", std::nullopt}, true), (TurnOutcome{TurnOutcome::Cancelled{}}));
}

TEST(PromptContent, BlocksOfAttachments) {
  namespace a = pane::protocol::attachment;
  // A text attachment has its name put in front, so the agent can tell where the body comes from.
  // The image block below does not carry its name.
  EXPECT_EQ(json::write(prompt_content_block({"n.txt", a::Text{"body"}})), R"({"type":"text","text":"n.txt:\nbody"})");
  EXPECT_EQ(json::write(prompt_content_block({"i", a::Image{"AAAA", "image/png"}})),
            R"({"type":"image","data":"AAAA","mimeType":"image/png"})");
  // A preface of blanks and newlines would be an empty message block, so none is made.
  EXPECT_TRUE(preface_blocks(std::string(" \n")).empty());
}

TEST(ContentPreview, LimitsKindsAndReasons) {
  // Gives a marker text for a body that can be shown, so that both outcomes can be compared as
  // strings.
  auto reason = [](const FileBody& b) {
    const auto* u = std::get_if<fb::Unavailable>(&b);
    return u ? u->reason : std::string("(available)");
  };
  EXPECT_EQ(reason(build_content_preview("x", std::nullopt, std::nullopt, std::nullopt)), "This resource contains no preview data");
  EXPECT_EQ(reason(build_content_preview("x", std::nullopt, std::nullopt, "@@@")), "This content is not valid base64");
  // The limit is inclusive: 1,048,576 bytes still give a preview, one more does not.
  EXPECT_EQ(reason(build_content_preview("x", std::nullopt, std::string(1'048'577, 'a'), std::nullopt)),
            "larger than the 1 MB preview limit");
  EXPECT_EQ(reason(build_content_preview("x", std::nullopt, std::string(1'048'576, 'a'), std::nullopt)), "(available)");
  // 20 MiB are 20,971,520 bytes, which take 27,962,028 base64 characters; this is one more. That
  // length is not valid base64 either, yet the size is reported, so the limit is checked before
  // the format.
  EXPECT_EQ(reason(build_content_preview("x", std::nullopt, std::nullopt, std::string(27'962'029, 'A'))),
            "larger than the 20 MB preview limit");
  // The archive's name decides, although readable text was supplied.
  EXPECT_EQ(reason(build_content_preview("archive.tar.gz", std::nullopt, "x", std::nullopt)),
            "Extract this archive to browse its files.");
  // The length is given explicitly, because a plain literal would end at the NUL byte that marks
  // the content as binary.
  EXPECT_EQ(reason(build_content_preview("bin", std::nullopt, std::string("a\0b", 3), std::nullopt)),
            "binary files do not have a text preview");
  // The name's extension picks the kind, whatever its case. For the name "x", which has none, the
  // declared type decides, with parameters such as the charset ignored.
  EXPECT_TRUE(std::holds_alternative<fb::Markdown>(build_content_preview("notes.md", std::nullopt, "# x", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<fb::Html>(build_content_preview("page.HTML", std::nullopt, "<p>", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<fb::Table>(build_content_preview("x", "text/csv; charset=utf-8", "a,b", std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<fb::Deferred>(build_content_preview("x", "application/msword", "doc", std::nullopt)));
  // The bytes win over a declared type: JPEG data declared as PNG.
  auto jpeg = build_content_preview("https://h/p.bin?q=1", "image/png", std::nullopt, "/9j/4AAQ");
  EXPECT_EQ(std::get<fb::Image>(jpeg).mime, "image/jpeg");
  EXPECT_EQ(lowercase_extension("a/B.TXT"), "txt");
  // A leading dot marks a hidden file and does not start an extension.
  EXPECT_EQ(lowercase_extension(".bashrc"), "");
}

TEST(FileRequests, LineSlicesOfTextFiles) {
  base::testing::TempDir dir;
  std::string crlf = dir.file("crlf.txt");
  ASSERT_TRUE(base::write_file_atomic(crlf, "a\r\nb\r\nc"));
  struct Case { std::optional<std::uint32_t> line, limit; std::string out; };
  // With neither line nor limit the file comes back untouched, CRLF included. As soon as one of
  // them is given, the text is split into lines and each gets a plain newline, even the last one
  // that had none. Lines count from 1 and 0 is treated as 1; a limit of 0 or a start past the end
  // gives empty text, not an error.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, "a\r\nb\r\nc"},
                                         {1, std::nullopt, "a\nb\nc\n"},
                                         {2, 1, "b\n"},
                                         {0, 1, "a\n"},
                                         {std::nullopt, 0, ""},
                                         {9, std::nullopt, ""}})
    EXPECT_EQ(read_text_lines(crlf, c.line, c.limit).value(), c.out);
  std::string bad = dir.file("bad.txt");
  ASSERT_TRUE(base::write_file_atomic(bad, "\xff"));
  EXPECT_EQ(read_text_lines(bad, 1, 1).error().message, "stream did not contain valid UTF-8");
  // The last argument says whether the agent may write on this machine. With false the request is
  // refused before the file is touched.
  auto remote = handle_write_text_file({"s", dir.file("w.txt"), "x"}, false);
  EXPECT_EQ(remote.error().data, json::Value("Use the remote agent's filesystem"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("w.txt")));
  // Missing parent folders are created on the way.
  EXPECT_TRUE(handle_write_text_file({"s", dir.file("new/deep/w.txt"), "x"}, true));
  EXPECT_EQ(base::read_file(dir.file("new/deep/w.txt")).value(), "x");
}

TEST(TerminalOutput, BoundedOnCharacterBoundaries) {
  // The text kept is what starts at `head`; bytes before it are already dropped, even if they are
  // still in the buffer. Readers must therefore skip to `head`, as the checks here do.
  std::string buffer;
  std::size_t head = 0;
  bool truncated = false;
  // A limit of 0 keeps nothing, but the loss is still recorded.
  append_bounded(buffer, head, truncated, "abc", 0);
  EXPECT_EQ(buffer.substr(head), "");
  EXPECT_TRUE(truncated);
  buffer.clear(), head = 0, truncated = false;
  // Of the four bytes 61 C3 A9 7A the last two would be A9 7A, which starts in the middle of a
  // character. The cut moves forward to z, so less than the limit may be kept, never more.
  append_bounded(buffer, head, truncated, "a\xC3\xA9z", 2);  // the cut would fall inside é
  EXPECT_EQ(buffer.substr(head), "z");
  EXPECT_TRUE(truncated);
  std::string big(2'000'000, 'x');
  buffer.clear(), head = 0, truncated = false;
  append_bounded(buffer, head, truncated, big, kDefaultTerminalOutputLimit);
  // One-byte characters need no shift of the cut, so the limit is filled exactly.
  EXPECT_EQ(buffer.size() - head, kDefaultTerminalOutputLimit);
  // The conversation id is placed last and carries our value "c", not the "a" the agent asked for.
  EXPECT_EQ(terminal_environment({{"OLVA_CONVERSATION", "a", std::nullopt}}, std::string("c")).back(),
            (std::pair<std::string, std::string>{"OLVA_CONVERSATION", "c"}));
}

}  // namespace
}  // namespace olva::core::acp
