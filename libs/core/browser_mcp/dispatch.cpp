/*
 * Takes a tool call by name, with its JSON arguments and the pane it came from, and turns it into
 * a tool result or a refusal. dispatch_app_control_tool picks the handler. The handler checks the
 * arguments, converts them to a typed request, sends it to a pane over a content link and unwraps
 * the answer one layer at a time. Olva tools go to the one desktop window showing the
 * conversation, or are answered in this process when there is none. Browser tools address a pane
 * and a renderer that the caller first learns from browser_tabs.
 */
#include "core/browser_mcp/dispatch.h"

#include <chrono>

#include "base/async/timer.h"
#include "base/json/record.h"
#include "base/json/write.h"
#include "base/paths.h"
#include "base/url.h"
#include "core/acp/sign_in_link.h"
#include "core/browser_mcp/app_panel_client.h"
#include "core/browser_mcp/context_answer.h"
#include "core/pane/channel/discovery.h"
#include "core/pane/channel/pane_helpers.h"
#include "core/pane/channel/terminal_pane.h"
#include "core/pane/upgrade/pane_reach.h"

namespace olva::core::browser_mcp {

namespace json = base::json;
namespace proto = core::pane::protocol;
using base::async::Task;
using core::pane::PaneSessionError;

namespace {

constexpr auto kBrowserControlLimit = std::chrono::seconds(17);

// Refusals share the kind invalid_input, even when a link failed, so their text is what tells them
// apart.
base::Error refusal(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }
base::Result<json::Value> refuse(std::string text) { return std::unexpected(refusal(std::move(text))); }

json::Value json_text_result(const json::Value& document) { return text_result(json::write(document)); }

/// One request to a pane and its answer; the pane's own `error` answer is the `said` failure.
Task<std::expected<proto::Response, PaneSessionError>> link_to_pane(std::string pane, proto::Request request) {
  co_return co_await core::pane::connect_content_link(std::move(request), std::move(pane), std::nullopt);
}

/// The pane's own words for `said`, else the link error's display text.
std::string said_or_link_text(const PaneSessionError& error) {
  return error.kind == PaneSessionError::Kind::said ? error.detail : error.to_string();
}

Task<base::Result<proto::browser_control::Message>> link_browser_control(std::string pane,
                                                                        proto::browser_control::Request request) {
  auto answer = co_await link_to_pane(std::move(pane), proto::request::BrowserControl{std::move(request)});
  if (!answer) co_return std::unexpected(refusal(said_or_link_text(answer.error())));
  // A pane can answer with another kind of response; that becomes a refusal instead of a bad
  // variant access.
  auto* control = std::get_if<proto::response::BrowserControl>(&*answer);
  if (!control) co_return std::unexpected(refusal("The browser returned an unexpected response"));
  co_return std::move(control->message);
}

/// A browser-control request to a browser pane, bounded at 17 seconds.
Task<base::Result<proto::browser_control::Message>> request_browser_control(std::string pane,
                                                                           proto::browser_control::Request request) {
  auto answer = co_await base::async::with_timeout(kBrowserControlLimit,
                                                   link_browser_control(std::move(pane), std::move(request)));
  // link_browser_control turns its own failures into invalid_input, so the kind timed_out marks
  // the limit set here running out. It is reworded as a refusal like the others.
  if (!answer && answer.error().kind == base::ErrorKind::timed_out)
    co_return std::unexpected(refusal("The browser connection timed out"));
  co_return answer;
}

Task<base::Result<json::Value>> request_connection(json::Value arguments, std::optional<std::string> pane) {
  if (!pane) co_return refuse("Use this tool from a Olva conversation");
  const json::Value* secret = arguments.find("secret");
  const json::Value* connection = arguments.find("connection");
  proto::Request request;
  // Presence of the key counts, not its value: a null `secret` beside a connection is still
  // refused as both. With neither key, parse_connection_request gives the refusal.
  if (secret && connection) co_return refuse("Ask for a connection or a secret, not both");
  if (secret) {
    if (!secret->is_string()) co_return refuse("Name the secret as the declaration does");
    request = proto::request::AskSecret{secret->as_string()};
  } else {
    request = OLVA_CO_TRY(parse_connection_request(arguments));
  }
  // This exchange has no time limit of its own here, unlike request_browser_control.
  auto answer = co_await link_to_pane(*pane, std::move(request));
  if (!answer) co_return refuse(said_or_link_text(answer.error()));
  if (auto* asked = std::get_if<proto::response::Asked>(&*answer)) co_return text_result(asked->told);
  if (auto* error = std::get_if<proto::response::Error>(&*answer)) co_return refuse(error->message);
  co_return refuse("The conversation did not answer the connection request");
}

// Asks the conversation's pane which windows show it, then acts on the number: two or more are
// refused, one is sent the action by its renderer id, and none leaves the action to what this
// process can answer itself.
Task<base::Result<json::Value>> run_native_interface_action(std::string name, json::Value arguments,
                                                           std::string pane) {
  if (!name.starts_with("olva_")) co_return refuse("Unknown Olva tool: " + name);
  // The prefix check above makes substr(5) valid; olva_context becomes the action "context".
  // Reading the action before the pane is contacted lets bad arguments fail without a round trip.
  auto action = OLVA_CO_TRY(read_app_action(arguments, std::string_view(name).substr(5)));
  using Channel = proto::app_control::Channel;
  auto listed = co_await link_to_pane(pane, proto::request::AppControl{Channel::Request{Channel::List{}}});
  if (!listed) co_return refuse(said_or_link_text(listed.error()));
  auto* control = std::get_if<proto::response::AppControl>(&*listed);
  auto* renderers = control ? std::get_if<Channel::Renderers>(&control->message) : nullptr;
  if (!renderers) co_return refuse("Olva did not return its mounted interfaces");
  // An action is addressed to a single renderer, and nothing here could choose between two
  // windows.
  if (renderers->renderers.size() >= 2)
    co_return refuse(
        "This conversation is open in several windows. Keep it open in one window before controlling Olva");
  if (renderers->renderers.size() == 1) {
    Channel::Act act{renderers->renderers.front().id, std::move(action), pane};
    auto acted = co_await link_to_pane(pane, proto::request::AppControl{Channel::Request{std::move(act)}});
    if (!acted) co_return refuse(said_or_link_text(acted.error()));
    auto* answer = std::get_if<proto::response::AppControl>(&*acted);
    // A null pointer from one step is carried into the next, so a wrong response and a wrong
    // message end in the same refusal.
    auto* output = answer ? std::get_if<Channel::Output>(&answer->message) : nullptr;
    if (!output) co_return refuse("Olva did not return an action result");
    auto* page = std::get_if<proto::output::Page>(&output->output);
    if (!page) co_return refuse("Unexpected Olva interface result");
    co_return text_result(page->json);
  }
  // No desktop window shows the conversation.
  if (std::holds_alternative<proto::app_control::action::Open>(action) ||
      std::holds_alternative<proto::app_control::action::NavigateSettings>(action))
    co_return refuse(
        "Only the Olva desktop app can show this, and this conversation is not open in one: the person is on a "
        "phone, in a terminal or away. Ask them here instead, or use the `olva` command.");
  // The organization named in the action is looked up through this process's own account lookups,
  // and a failure there is returned to the caller as it is.
  if (auto* machines = std::get_if<proto::app_control::action::Machines>(&action))
    co_return json_text_result(OLVA_CO_TRY(co_await local_machines_answer(machines->org)));
  // Whatever action is left gets the context answer, so an action that needs other handling
  // without a window must be caught above this line.
  co_return json_text_result(co_await local_context_answer(pane));
}

// Asks the browser panes for their renderers one after another. Each may take up to 17 seconds, so
// three silent panes can hold the answer for about 51 seconds.
Task<base::Result<json::Value>> list_browser_tabs() {
  auto panes = co_await core::pane::list_running_panes(base::panes_dir(), core::pane::terminal_session_name());
  json::Array tabs;
  for (auto& described : panes) {
    auto* browser = std::get_if<proto::BrowserSummary>(&described.pane);
    // Panes that are not browsers, and browsers with the `desktop` mark, are left out.
    if (!browser || browser->desktop) continue;
    json::Object tab{{"pane", browser->id},
                     {"url", browser->url},
                     {"title", browser->title ? json::Value(*browser->title) : json::Value(nullptr)}};
    using Channel = proto::browser_control::Channel;
    auto answer = co_await request_browser_control(browser->id, Channel::Request{Channel::List{}});
    // A browser that fails to answer keeps its place in the list with an `error` in place of
    // `renderers`, so one bad pane does not cost the caller the other tabs.
    if (!answer) {
      tab.push("error", answer.error().message);
    } else if (auto* renderers = std::get_if<Channel::Renderers>(&*answer)) {
      tab.push("renderers", json::to_value(renderers->renderers));
    } else {
      tab.push("error", "Unexpected browser response");
    }
    tabs.push_back(std::move(tab));
  }
  co_return json_text_result(json::Object{{"tabs", std::move(tabs)}});
}

Task<base::Result<json::Value>> open_browser_page(json::Value arguments, std::optional<std::string> pane) {
  const json::Value* url = arguments.find("url");
  if (!url || !url->is_string()) co_return refuse("A URL is required");
  // Sign-in comes before the address check because browser_address refuses the olva-login scheme.
  // It also comes before the pane check, so a sign-in link can be made by an agent outside a pane.
  if (is_sign_in_url(url->as_string())) {
    auto link = OLVA_CO_TRY(acp::make_sign_in_link(url->as_string(), std::nullopt, std::nullopt));
    co_return connect_link_result(link);
  }
  auto address = OLVA_CO_TRY(browser_address(url->as_string()));
  // Pane ids that start with "local-" are treated like no pane at all: there is nowhere to show
  // the page.
  if (!pane || pane->starts_with("local-"))
    co_return refuse("Open a browser pane in Olva first; this agent is not inside a pane");
  // The returned id is that of the pane showing the page, which can differ from the calling pane;
  // the caller needs it to find the tab in browser_tabs.
  std::string opened = OLVA_CO_TRY(co_await show_in_content_pane(*pane, std::move(address)));
  co_return json_text_result(
      json::Object{{"pane", std::move(opened)}, {"message", "Opened. List tabs to find its mounted renderer."}});
}

Task<base::Result<json::Value>> run_browser_view_action(std::string action_name, json::Value arguments,
                                                       std::optional<std::string> serving) {
  if (!arguments.is_object()) co_return refuse("Tool arguments must be an object");
  // A reference into `arguments`, so it must not be used after the move into read_view_action
  // below.
  json::Object& members = arguments.as_object();
  const json::Value* pane = members.find("pane");
  if (!pane || !pane->is_string()) co_return refuse("A pane id from browser_tabs is required");
  // Copied out because `pane` points into the object and its member is erased below; the renderer
  // id is copied for the same reason.
  std::string pane_id = pane->as_string();
  const json::Value* renderer = members.find("renderer");
  if (!renderer || !renderer->is_string()) co_return refuse("A renderer id from browser_tabs is required");
  std::string renderer_id = renderer->as_string();
  // These two address the request and are not arguments of the action, so they are taken out
  // before the rest is read as one.
  members.erase("pane");
  members.erase("renderer");
  auto action = OLVA_CO_TRY(read_view_action(std::move(arguments), action_name));
  using Channel = proto::browser_control::Channel;
  // `serving` is the pane the tool call came from, not the browser pane being acted on.
  Channel::Act act{std::move(renderer_id), std::move(action), std::move(serving)};
  auto message = OLVA_CO_TRY(co_await request_browser_control(std::move(pane_id), Channel::Request{std::move(act)}));
  auto* output = std::get_if<Channel::Output>(&message);
  if (!output) co_return refuse("Unexpected browser action response");
  if (auto* page = std::get_if<proto::output::Page>(&output->output)) co_return text_result(page->json);
  if (auto* image = std::get_if<proto::output::Image>(&output->output))
    co_return json::Value(json::Object{
        {"content", json::Array{json::Object{{"type", "image"}, {"data", image->data}, {"mimeType", image->mime}}}}});
  // An output that is neither a page nor an image says nothing about its effect, so the caller is
  // told to look at the page.
  co_return text_result("Action completed. Inspect the page to verify the result.");
}

/// The `pane` member of `browser_app_show`: none, a text, or the refusal.
base::Result<std::optional<std::string>> optional_pane_argument(const json::Value* pane) {
  // A missing key means no target, but an explicit null is not a string and is refused.
  if (!pane) return std::optional<std::string>();
  if (!pane->is_string()) return std::unexpected(refusal("pane must be a string"));
  return std::optional<std::string>(pane->as_string());
}

Task<base::Result<json::Value>> show_app_panel_tool(json::Value arguments, std::optional<std::string> serving) {
  if (!arguments.is_object()) co_return refuse("App arguments must be an object");
  json::Value spec = arguments;
  auto target = OLVA_CO_TRY(optional_pane_argument(spec.find("pane")));
  // `pane` says where to show the app and is not part of its description. `target` holds its own
  // copy of the id, so the erase does not affect it.
  spec.as_object().erase("pane");
  std::string input = json::write(spec);
  std::string pane;
  proto::AppPanel panel;
  if (target) {
    pane = *target;
    panel = OLVA_CO_TRY(co_await show_panel_in_pane(std::move(input), *target, std::move(serving)));
  } else {
    // Without a target the content pane is used, and the call reports which pane that was along
    // with the panel.
    std::tie(pane, panel) = OLVA_CO_TRY(co_await show_panel_in_content_pane(std::move(input), std::move(serving)));
  }
  // Reading after 0 returns the events the panel already holds. The pane id is added next, so the
  // caller can pass it to browser_app_read.
  json::Value answer = panel_read_answer(panel, 0);
  answer.as_object().insert("pane", pane);
  co_return json_text_result(answer);
}

Task<base::Result<json::Value>> read_app_panel_tool(json::Value arguments) {
  const json::Value* pane = arguments.find("pane");
  if (!pane || !pane->is_string()) co_return refuse("An app pane id is required");
  std::uint64_t after = 0;
  // A missing `after` reads from the start. A wrong value, such as -1 or a text, is refused
  // instead of falling back to 0, which would repeat events already seen.
  if (const json::Value* given = arguments.find("after"); given && (!given->is_u64() || !given->get_u64(after)))
    co_return refuse("after must be a non-negative integer");
  auto panel = OLVA_CO_TRY(co_await request_panel(pane->as_string(), proto::app_panel::Read{}));
  co_return json_text_result(panel_read_answer(panel, after));
}

}  // namespace

json::Value text_result(std::string text) {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}}}};
}

json::Value connect_link_result(std::string_view link) {
  return text_result("Present this link to the user: [Connect](" + std::string(link) +
                     "). Keep the app's login process running. After authorization, verify an authenticated app "
                     "operation before reporting connected. If it fails, diagnose that attempt before starting "
                     "another.");
}

base::Result<json::Value> request_sign_in_link(const json::Value& arguments) {
  const json::Value* url = arguments.find("url");
  if (!url || !url->is_string()) return refuse("A sign-in URL is required");
  std::optional<std::string> callback, state;
  // Pairs each optional field with the variable it fills. An absent key leaves its variable empty,
  // which make_sign_in_link receives as not given.
  for (auto [key, slot] : {std::pair{"callback", &callback}, std::pair{"state", &state}}) {
    const json::Value* value = arguments.find(key);
    if (!value) continue;
    if (!value->is_string()) return refuse("Sign-in fields must be strings");
    *slot = value->as_string();
  }
  auto link = acp::make_sign_in_link(url->as_string(), callback, state);
  if (!link) return refuse(link.error().message);
  return connect_link_result(*link);
}

base::Result<proto::request::AskConnection> parse_connection_request(const json::Value& arguments) {
  const json::Value* connection = arguments.find("connection");
  if (!connection || !connection->is_string())
    return std::unexpected(refusal("Name the connection, such as google, or the secret"));
  proto::request::AskConnection out{connection->as_string(), {}, std::nullopt};
  // A null `access` or `account` counts as not given, while `connection` has to be a string.
  if (const json::Value* access = arguments.find("access"); access && !access->is_null()) {
    const std::string refused = R"(access maps each permission to one choice, such as {"calendar": "read"})";
    if (!access->is_object()) return std::unexpected(refusal(refused));
    for (const auto& member : access->as_object()) {
      // One value that is not a string refuses the whole request, so no partial set of permissions
      // is asked for. {"calendar": "read"} becomes the single entry access["calendar"] = "read".
      if (!member.value.is_string()) return std::unexpected(refusal(refused));
      out.access[member.key] = member.value.as_string();
    }
  }
  if (const json::Value* account = arguments.find("account"); account && !account->is_null()) {
    if (!account->is_string()) return std::unexpected(refusal("Name the account by the address it signed in as"));
    out.account = account->as_string();
  }
  return out;
}

// Decides whether browser_open makes a sign-in link instead of opening a page. An olva-login
// address counts whatever its query, an https one when it carries a redirect_uri, and plain http
// does not count even with one. An address that does not parse is no sign-in.
bool is_sign_in_url(std::string_view address) {
  auto url = base::parse_url(address);
  if (!url) return false;
  if (url->scheme == "olva-login") return true;
  if (url->scheme != "https") return false;
  // The result has two layers: the outer one fails when the parameter is repeated, and the inner
  // one is empty when it is absent.
  auto redirect = acp::link_query_value(*url, "redirect_uri");
  // A repeated redirect_uri still names one.
  return !redirect || redirect->has_value();
}

base::Result<std::string> browser_address(std::string_view typed) {
  std::string address = core::pane::normalise_browser_address(typed);
  auto url = base::parse_url(address);
  if (!url) return std::unexpected(refusal(url.error().message));
  // about:blank is compared as a whole address, so other about: pages are refused. The normalised
  // text is returned, not what was typed.
  if (url->scheme == "http" || url->scheme == "https" || address == "about:blank") return address;
  return std::unexpected(refusal("Browser navigation supports HTTP, HTTPS, and about:blank"));
}

base::Result<proto::app_control::Action> read_app_action(const json::Value& arguments, std::string_view action_name) {
  if (!arguments.is_object()) return std::unexpected(refusal("Tool arguments must be an object"));
  json::Value tagged = arguments;
  // The tool's name decides the action: an `action` member sent by the caller is overwritten in
  // this copy before the typed read.
  tagged.as_object()["action"] = std::string(action_name);
  auto action = json::read<proto::app_control::Action>(tagged);
  if (!action) return std::unexpected(refusal(action.error().message));
  return action;
}

base::Result<proto::browser_control::Action> read_view_action(json::Value arguments, std::string_view action_name) {
  // The arguments have to be an object already, which run_browser_view_action checks before
  // calling. As above, the name overrides an `action` the caller sent.
  arguments.as_object()["action"] = std::string(action_name);
  auto action = json::read<proto::browser_control::Action>(arguments);
  if (!action) return std::unexpected(refusal("Invalid browser arguments: " + action.error().message));
  return action;
}

// Routes by name, and the order matters: olva_login and olva_connect have to be tested before the
// general olva_ prefix, and the four named browser tools before the fallback. olva_login does not
// use the pane, so it works outside a conversation.
Task<base::Result<json::Value>> dispatch_app_control_tool(json::Value arguments, std::string name,
                                                         std::optional<std::string> pane) {
  if (name == "olva_login") co_return request_sign_in_link(arguments);
  if (name == "olva_connect") co_return co_await request_connection(std::move(arguments), std::move(pane));
  if (name.starts_with("olva_")) {
    // The check has to precede the dereference of `pane` in the next call.
    if (!pane) co_return refuse("Use this tool from a Olva conversation");
    co_return co_await run_native_interface_action(std::move(name), std::move(arguments), std::move(*pane));
  }
  if (name == "browser_open") co_return co_await open_browser_page(std::move(arguments), std::move(pane));
  if (name == "browser_tabs") co_return co_await list_browser_tabs();
  if (name == "browser_app_show") co_return co_await show_app_panel_tool(std::move(arguments), std::move(pane));
  if (name == "browser_app_read") co_return co_await read_app_panel_tool(std::move(arguments));
  // Whatever is left is treated as a view action: browser_click becomes "click", and a repeated
  // prefix is stripped as well. An unknown name is not caught here but when read_view_action reads
  // it, after the pane and renderer checks.
  std::string_view action = name;
  while (action.starts_with("browser_")) action.remove_prefix(8);
  // `action` is a view into `name`, so it is copied into a string that the new coroutine owns.
  co_return co_await run_browser_view_action(std::string(action), std::move(arguments), std::move(pane));
}

}  // namespace olva::core::browser_mcp
