/*
 * Runs the tool dispatcher and its argument readers in-process and compares the exact text an
 * agent would get back. Arguments go in as JSON text, pass through a short-lived runtime, and come
 * out as one string in which a failure starts with "error: ", so success and failure rows fit one
 * table. The tool list is checked first, by order, schema and the connection names woven into a
 * description. The connection source that list reads is shared state, which the test sets and
 * later puts back to null. The remaining tests call the readers directly, without a runtime, since
 * those are plain functions.
 */
#include "core/browser_mcp/dispatch.h"

#include <gtest/gtest.h>

#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/json/write.h"
#include "core/browser_mcp/tool_definitions.h"

namespace olva::core::browser_mcp {
namespace {

namespace json = base::json;
using base::async::Task;

// The parse result is dereferenced unchecked, so every argument text in the tables must be valid
// JSON, even where the tool is meant to refuse it.
json::Value args(std::string_view text) { return *json::parse(text); }

/// The text of a text result, or "error: " and the failure's message.
std::string said(const base::Result<json::Value>& outcome) {
  if (!outcome) return "error: " + outcome.error().message;
  // Expects a content array whose first item has a string `text`; a result of another shape can't
  // be read this way, since the pointers from `find` are not checked.
  return outcome->find("content")->as_array().front().find("text")->as_string();
}

// Blocks until the dispatch coroutine finishes. Each call makes its own runtime, so no row depends
// on work left behind by an earlier one.
std::string run(std::string name, std::string_view arguments, std::optional<std::string> pane) {
  base::async::Runtime runtime(1);
  return said(runtime.block_on(dispatch_app_control_tool(args(arguments), std::move(name), std::move(pane))));
}

TEST(ToolDefinitions, OfferTheToolsInTheirOrder) {
  // Puts a space after every name, the last included, which is why the expected strings end in a
  // space.
  auto names = [](const std::vector<json::Value>& tools) {
    std::string out;
    for (const auto& t : tools) out += t.find("name")->as_string() + " ";
    return out;
  };
  // Without automation nine tools are offered. With it, eleven page tools are inserted between
  // browser_app_read and olva_context, so olva_context moves from index 6 to 17. The fixed indexes
  // used below hold for the automation list of twenty.
  EXPECT_EQ(names(browser_tool_definitions(false)),
            "browser_tabs browser_open olva_login olva_connect browser_app_show browser_app_read olva_context "
            "olva_machines olva_open ");
  EXPECT_EQ(names(browser_tool_definitions(true)),
            "browser_tabs browser_open olva_login olva_connect browser_app_show browser_app_read browser_snapshot "
            "browser_screenshot browser_navigate browser_click browser_fill browser_select browser_submit "
            "browser_scroll browser_back browser_forward browser_reload olva_context olva_machines olva_open ");
  auto all = browser_tool_definitions(true);
  // Comparing the written text pins the order of the keys as well as their values; reordering the
  // fields of a definition fails here.
  EXPECT_EQ(json::write(all[0]),
            R"({"name":"browser_tabs","description":"List Olva browser panes with the pane and renderer ids browser actions take.","inputSchema":{"type":"object","properties":{},"required":[],"additionalProperties":false}})");
  // Index 13 is browser_scroll. Its schema lists `pane` and `renderer` as required next to the
  // action's own two fields.
  EXPECT_EQ(json::write(*all[13].find("inputSchema")),
            R"({"type":"object","properties":{"pane":{"type":"string"},"renderer":{"type":"string"},"x":{"type":"integer"},"y":{"type":"integer"}},"required":["pane","renderer","x","y"],"additionalProperties":false})");
  const json::Value& connect = all[3];
  // olva_connect has no `required` key at all, unlike browser_tabs with its empty array: a call
  // names either a connection or a secret, so no single field can be demanded by the schema.
  EXPECT_EQ(connect.find("inputSchema")->find("required"), nullptr);
  EXPECT_EQ(json::write(*connect.find("_meta")), R"({"anthropic/alwaysLoad":true})");
  // `all` was built before a source of connections was set, so the list between "Connections: "
  // and the full stop is empty.
  EXPECT_NE(connect.find("description")->as_string().find("Connections: . Apps: any"), std::string::npos);
  // Definitions built after this call ask the new source, while the values already in `all` stay
  // as they were. The second entry has no access names, so its text ends after the label: "github
  // (GitHub)".
  set_catalog_connections([] {
    return std::optional<std::vector<CatalogConnection>>(
        {{"google", "Google", {"calendar", "mail"}}, {"github", "GitHub", {}}});
  });
  EXPECT_NE(browser_tool_definitions(false)[3].find("description")->as_string().find(
                "Connections: google (Google; access calendar, mail), github (GitHub). Apps: any"),
            std::string::npos);
  // A source that yields no list reads the same as having no source: the description keeps its
  // wording with an empty list.
  set_catalog_connections([] { return std::optional<std::vector<CatalogConnection>>(); });
  EXPECT_NE(browser_tool_definitions(false)[3].find("description")->as_string().find("Connections: . Apps: any"),
            std::string::npos);
  // The source outlives this test unless it is replaced, so it is put back to null before other
  // tests in the process build definitions.
  set_catalog_connections(nullptr);
  const json::Value& open = all[19];
  EXPECT_EQ(open.find("inputSchema")->find("properties")->find("section")->find("enum")->as_array()[8].as_string(),
            "organizations");
}

TEST(Dispatch, RoutesByNameAndChecksArgumentsFirst) {
  // The rows pin which check speaks first. "olva_" is no full tool name, yet without a pane it
  // gets the conversation message, not one about its name. olva_login runs without a pane.
  // "browser_browser_navigate" still reaches navigate, as the expected field `url` shows. In the
  // one successful row the values are form-encoded into the link: "s 1" becomes "s+1" and ":"
  // becomes "%3A".
  struct Case {
    const char* name;
    const char* arguments;
    // True passes the id "pane-1". No session runs behind that id here, so a row with valid
    // arguments ends in a failure about the session or the workspace; reaching that message shows
    // that the arguments were accepted.
    bool with_pane;
    const char* said;
  } cases[] = {
      {"olva_context", "{}", false, "error: Use this tool from a Olva conversation"},
      {"olva_", "{}", false, "error: Use this tool from a Olva conversation"},
      {"olva_connect", R"({"connection":"google"})", false, "error: Use this tool from a Olva conversation"},
      {"olva_connect", R"({"connection":"x","secret":null})", true, "error: Ask for a connection or a secret, not both"},
      {"olva_connect", R"({"secret":null})", true, "error: Name the secret as the declaration does"},
      {"olva_connect", "{}", true, "error: Name the connection, such as google, or the secret"},
      {"olva_connect", R"({"connection":"google","access":{"calendar":1}})", true,
       R"(error: access maps each permission to one choice, such as {"calendar": "read"})"},
      {"olva_connect", R"({"connection":"google","account":5})", true,
       "error: Name the account by the address it signed in as"},
      {"olva_open", "[]", true, "error: Tool arguments must be an object"},
      {"olva_login", R"({"url":5})", false, "error: A sign-in URL is required"},
      {"olva_login", R"({"url":"https://a.example/login","callback":null})", false,
       "error: Sign-in fields must be strings"},
      {"olva_login", R"({"url":"https://a.example/login","state":"s"})", false,
       "error: Supply both callback and state for an opaque sign-in URL"},
      {"olva_login", R"({"url":"olva-login://open?url=https%3A%2F%2Fa.example%2F","state":"s"})", false,
       "error: A Olva sign-in link already contains its callback"},
      {"olva_login", R"({"url":"http://a.example/login"})", false,
       "error: Sign-in must use an HTTPS page without embedded credentials"},
      {"olva_login", R"({"url":"https://a.example/login","callback":"https://127.0.0.1:9/cb","state":"s"})", false,
       "error: The local sign-in callback must be an HTTP URL with a usable port, without credentials or a fragment"},
      {"olva_login", R"({"url":"https://a.example/login?redirect_uri=http%3A%2F%2Flocalhost%3A8000%2Fcb"})", false,
       "error: The local sign-in callback needs a nonempty state to identify this attempt"},
      {"olva_login", R"({"url":"https://a.example/a b","callback":"http://[::1]:8000/cb","state":"s 1"})", false,
       "Present this link to the user: [Connect](olva-login://open?url=https%3A%2F%2Fa.example%2Fa+b&callback="
       "http%3A%2F%2F%5B%3A%3A1%5D%3A8000%2Fcb&state=s+1). Keep the app's login process running. After "
       "authorization, verify an authenticated app operation before reporting connected. If it fails, diagnose "
       "that attempt before starting another."},
      {"browser_open", "{}", true, "error: A URL is required"},
      {"browser_open", R"({"url":"ftp://a.example/"})", true,
       "error: Browser navigation supports HTTP, HTTPS, and about:blank"},
      {"browser_open", R"({"url":"a.example"})", false,
       "error: Open a browser pane in Olva first; this agent is not inside a pane"},
      {"browser_open", R"({"url":":8080"})", true,
       "error: The content pane did not start: this program does not open panes in the workspace"},
      {"browser_click", "[]", false, "error: Tool arguments must be an object"},
      {"browser_click", "{}", false, "error: A pane id from browser_tabs is required"},
      {"browser_click", R"({"pane":"p"})", false, "error: A renderer id from browser_tabs is required"},
      {"browser_click", R"({"pane":"p","renderer":"r","extra":1})", false,
       "error: Invalid browser arguments: unknown field `extra`, expected `reference`"},
      {"browser_browser_navigate", R"({"pane":"p","renderer":"r","url":"https://a.example","why":"x"})", false,
       "error: Invalid browser arguments: unknown field `why`, expected `url`"},
      {"browser_app_show", "[]", true, "error: App arguments must be an object"},
      {"browser_app_show", R"({"pane":null,"title":"t"})", true, "error: pane must be a string"},
      {"browser_app_show", R"({"title":"t","html":"<p>x</p>"})", false,
       "error: Run this command inside a Olva pane, or use --pane with an existing browser pane"},
      {"browser_app_show", R"({"title":"t"})", true, "error: An app panel needs HTML or a configuration schema"},
      {"browser_app_show", R"({"title":"t","html":"<p>x</p>"})", true,
       "error: no Olva session is running in that pane"},
      {"browser_app_read", R"({"after":1})", false, "error: An app pane id is required"},
      {"browser_app_read", R"({"pane":"p","after":-1})", false, "error: after must be a non-negative integer"},
      {"browser_app_read", R"({"pane":"p","after":1.5})", false, "error: after must be a non-negative integer"},
  };
  // The row's name and arguments are streamed into the message because all rows share one
  // assertion. EXPECT_EQ goes on after a mismatch, so one run reports every differing row.
  for (const auto& c : cases)
    EXPECT_EQ(run(c.name, c.arguments, c.with_pane ? std::optional<std::string>("pane-1") : std::nullopt), c.said)
        << c.name << " " << c.arguments;
  // A local pane belongs to no session: no browser pane can open beside it.
  EXPECT_EQ(run("browser_open", R"({"url":"localhost:3000"})", "local-42"),
            "error: Open a browser pane in Olva first; this agent is not inside a pane");
}

TEST(Dispatch, ReadsActionsAsTheirRecordsSay) {
  struct Case {
    const char* action;
    const char* arguments;
    // A bare "error" accepts any failure message.
    const char* read;  // the action written back, or "error: " and the message
  } browser[] = {
      {"navigate", R"({"url":"https://a.example"})", R"({"action":"navigate","url":"https://a.example"})"},
      {"back", R"({"why":"x","action":"forward"})", R"({"action":"back"})"},
      {"scroll", R"({"x":0,"y":-400})", R"({"action":"scroll","x":0,"y":-400})"},
      {"scroll", R"({"x":0,"y":2147483648})", "error"},
      {"scroll", R"({"x":0,"y":1.5})", "error"},
      {"fill", R"({"reference":"r1"})", "error: Invalid browser arguments: missing field `text`"},
      {"fill", R"({"reference":"r1","text":""})", R"({"action":"fill","reference":"r1","text":""})"},
      {"Navigate", R"({"url":"https://a.example"})", "error"},
  };
  for (const auto& c : browser) {
    // The action name passed in decides, not an `action` field in the arguments: the "back" row
    // carries "forward" and still reads as back. Scroll offsets must be whole numbers in the
    // signed 32-bit range, so 2147483648, one above the maximum, is refused, and so is 1.5.
    auto read = read_view_action(args(c.arguments), c.action);
    std::string got = read ? json::write(json::to_value(*read)) : "error: " + read.error().message;
    // Cuts the outcome to five characters for rows that give no message. A successful read starts
    // with a brace, so it can't pass as "error".
    if (std::string_view(c.read) == "error") got = got.substr(0, 5);
    EXPECT_EQ(got, c.read) << c.action << " " << c.arguments;
  }
  // These failures carry no "Invalid browser arguments: " in front, unlike the browser ones. A
  // null `section` is kept and written back as null, and an action without fields, such as
  // context, ignores extra ones.
  Case app[] = {
      {"open", R"({"interface":"settings","section":"keybindings"})",
       R"({"action":"open","interface":"settings","section":"keybindings"})"},
      {"open", R"({"interface":"settings","section":null})", R"({"action":"open","interface":"settings","section":null})"},
      {"open", R"({"interface":"settings","page":"x"})", "error: unknown field `page`, expected `interface` or `section`"},
      {"machines", "{}", "error: missing field `org`"},
      {"navigate_settings", R"({"section":"tools"})", R"({"action":"navigate_settings","section":"tools"})"},
      {"context", R"({"anything":1})", R"({"action":"context"})"},
  };
  for (const auto& c : app) {
    auto read = read_app_action(args(c.arguments), c.action);
    std::string got = read ? json::write(json::to_value(*read)) : "error: " + read.error().message;
    EXPECT_EQ(got, c.read) << c.action << " " << c.arguments;
  }
}

TEST(Dispatch, TellsSignInPagesFromWebsites) {
  EXPECT_TRUE(is_sign_in_url("olva-login://open?url=x"));
  // The query name is compared after percent-decoding: "redirect%5Furi" counts as `redirect_uri`.
  // The next two rows each break one condition, the https scheme and the parameter's exact name.
  EXPECT_TRUE(is_sign_in_url("https://a.example/auth?client=1&redirect%5Furi=http%3A%2F%2Flocalhost%3A1%2F"));
  EXPECT_FALSE(is_sign_in_url("http://a.example/auth?redirect_uri=x"));
  EXPECT_FALSE(is_sign_in_url("https://a.example/auth?redirect=x"));
  EXPECT_FALSE(is_sign_in_url("not a url"));
  // The typed-address rules turn nothing into about:blank, a bare host into https, and a bare
  // number into a port on localhost over plain http.
  EXPECT_EQ(*browser_address(""), "about:blank");
  EXPECT_EQ(*browser_address("a.example"), "https://a.example");
  EXPECT_EQ(*browser_address("8080"), "http://localhost:8080");
  // about:blank is the one about: page let through, so the scheme alone is not enough.
  EXPECT_EQ(browser_address("about:config").error().message, "Browser navigation supports HTTP, HTTPS, and about:blank");
}

}  // namespace
}  // namespace olva::core::browser_mcp
