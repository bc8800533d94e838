/*
 * Checks the rendered panel page as text: the constant templates, the state written into the
 * script, the theme style, and whether the scripts parse. The tests share one small set of theme
 * inputs, and the state is read back by cutting the JSON out of the final update call. Expected
 * strings are compared exactly, so a changed key order, declaration order or error text shows up
 * here. The last test needs a shell and node, and skips itself without node.
 */
#include "core/app_panel/panel_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/json/parse.h"
#include "base/testing/temp.h"
#include "core/app_panel/panel_checks.h"

namespace olva::core::app_panel {
namespace {

namespace proto = core::pane::protocol;

// The search resumes one byte after each hit, so overlapping matches count too: "aa" occurs twice
// in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sheet has a second, empty theme block, and the palettes cover built-in dark, built-in light
// and custom light.
AppThemeInputs theme() {
  AppThemeInputs in;
  in.token_sheet = "/* tokens */\n@theme static {\n  --color-background: #fff;\n  --radius-sm: 8px;\n}\n@theme {\n}\n";
  in.palettes = {{"one", std::string("one"), false, "--color-background:#111;"},
                 {"paper", std::string("paper"), true, "--color-background:#fafafa;"},
                 {"mine", std::nullopt, true, "--color-background:#abc;"}};
  return in;
}

/// The initial state the page hands to `update`.
json::Value initial_state(const std::string& page) {
  // The last occurrence is taken, so an earlier mention of the call in the script is passed over.
  // The JSON ends at the first ");" followed by a newline; a JSON string cannot hold a raw
  // newline, so no value can end the cut early.
  std::string_view call = "window.__olvaApp.update(";
  auto at = page.rfind(call);
  auto end = page.find(");\n", at);
  return *json::parse(page.substr(at + call.size(), end - at - call.size()));
}

// Without any '<' a text can hold neither a closing script tag nor a comment opener. Each
// placeholder must occur exactly once so that filling it in has one target.
TEST(AppPage, TheConstantTextsCannotCloseTheirScript) {
  for (auto text : {app_host_script(), app_frame_bootstrap(), app_frame_style()})
    EXPECT_EQ(text.find('<'), std::string_view::npos);
  for (auto placeholder : {"__OLVA_APP_HOST__", "__OLVA_APP_INITIAL__"}) EXPECT_EQ(count(app_host_page(), placeholder), 1u);
  for (auto placeholder : {"__OLVA_APP_BOOTSTRAP__", "__OLVA_APP_STYLE__"})
    EXPECT_EQ(count(app_host_script(), placeholder), 1u);
}

TEST(AppPage, RendersThePanelStateSafelyIntoThePage) {
  auto panel = *prepare_app_panel(
      R"({"title":"Pick","html":"   ","schema":{"type":"object","properties":{"a":{"type":"string"}}},)"
      R"("values":{"a":"</script><b>\u2028"}})");
  auto page = render_app_page(panel, theme());
  ASSERT_TRUE(page) << page.error().message;
  // The one match is the page's own closing tag; the copy inside the value must have been escaped.
  EXPECT_EQ(count(*page, "</script>"), 1u);
  EXPECT_EQ(page->find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(page->find("__OLVA_APP_"), std::string::npos);
  auto state = initial_state(*page);
  std::string keys;
  for (const auto& m : state.as_object().members()) keys += m.key + " ";
  // Pins the order in which the keys are written, not just their presence.
  EXPECT_EQ(keys, "document title html fields generated values theme ");
  EXPECT_TRUE(state.find("generated")->as_bool());
  // Blank html beside a schema is passed on unchanged, while "generated" tells the page to build
  // the form.
  EXPECT_EQ(state.find("html")->as_string(), "   ");
  EXPECT_EQ(state.find("values")->find("a")->as_string(), "</script><b>\u2028");
  EXPECT_EQ(state.find("fields")->as_array().front().find("name")->as_string(), "a");

  proto::AppPanel plain{"d", "T", "<p>x</p>", std::nullopt, "{}", {}};
  auto plain_state = initial_state(*render_app_page(plain, theme()));
  EXPECT_TRUE(plain_state.find("fields")->is_null());
  EXPECT_FALSE(plain_state.find("generated")->as_bool());

  plain.values = "[]";
  EXPECT_TRUE(render_app_page(plain, theme()).error().message.starts_with("App values must be a JSON object: "));
  // The values are still "[]" here, so this also pins that bad fields are reported before bad
  // values.
  plain.fields = "{";
  EXPECT_TRUE(render_app_page(plain, theme()).error().message.starts_with("Invalid app fields: "));
}

TEST(AppPage, ThemeStyle) {
  auto in = theme();
  in.theme = "paper";
  in.font = R"(Fira "Code")";
  // The palette's declarations follow the base tokens, so #fafafa overrides #fff by coming later
  // in the same rule.
  EXPECT_EQ(*app_theme_css(in),
            ":root{\n  --color-background: #fff;\n  --radius-sm: 8px;\n--color-background:#fafafa;color-scheme:light;"
            R"(--font-mono:"Fira \"Code\"",ui-monospace,monospace;)"
            "--olva-app-background:transparent;--olva-mono-size:14px;"
            "--color-background-primary:var(--color-background);--color-background-secondary:var(--color-card);"
            "--color-text-primary:var(--color-foreground);--color-text-secondary:var(--color-muted-foreground);"
            "--color-border-primary:var(--color-border);--font-sans-family:var(--font-sans);"
            "--font-mono-family:var(--font-mono);}");
  in.theme = "mine";
  // A blank font counts as unset: the next declaration follows color-scheme directly, with no
  // --font-mono between.
  in.font = "   ";
  auto custom = *app_theme_css(in);
  EXPECT_NE(custom.find("--color-background:#abc;color-scheme:light;--olva-app-background"), std::string::npos);
  // An unknown theme is no error; it falls back to the dark "one" palette, whose background is
  // #111.
  in.theme = "gone";
  EXPECT_NE(app_theme_css(in)->find("#111;color-scheme:dark;"), std::string::npos);
  in.palettes.clear();
  EXPECT_EQ(app_theme_css(in).error().message, "The Olva palette is unavailable");
  // The palettes are still empty, so this shows that the token block is looked for before the
  // palette.
  in.token_sheet = ":root{}";
  EXPECT_EQ(app_theme_css(in).error().message, "The Olva palette has no base token block");
}

TEST(AppPage, ScriptsAreJavaScript) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  base::testing::TempDir dir("app-page");
  proto::AppPanel panel{"d", "T", "", std::nullopt, "{}", {}};
  auto page = *render_app_page(panel, theme());
  // Nine is the length of the opening tag with its newline, so the slice starts at the script's
  // first character.
  auto open = page.find("<script>\n") + 9;
  std::string host = page.substr(open, page.find("</script>") - open);
  for (auto [name, text] : {std::pair{"host.js", std::string_view(host)}, std::pair{"frame.js", app_frame_bootstrap()}}) {
    auto file = dir.path() / name;
    // The temporary stream is closed at the end of this statement, so node reads a complete file.
    std::ofstream(file) << text;
    EXPECT_EQ(std::system(("node --check " + file.string()).c_str()), 0) << name;
  }
}

}  // namespace
}  // namespace olva::core::app_panel
