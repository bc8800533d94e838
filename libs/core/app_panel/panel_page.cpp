/*
 * Builds one self-contained HTML page for an app panel. The texts nest: the frame's script and
 * style go as string literals into the host script, the host script goes into the host page, and
 * the panel's state goes in last. In the browser the host script puts the panel's document into a
 * sandboxed iframe, and the frame's script sends each action up to it by message. From there the
 * action leaves through a native channel, and its answer comes back through `reply`, matched by
 * document and id. Theme choices travel as one CSS text within the state.
 */
#include "core/app_panel/panel_page.h"

#include "base/json/write.h"
#include "base/text.h"
#include "core/app_panel/panel_checks.h"

namespace olva::core::app_panel {

namespace {

// The texts below hold no '<' outside the host page itself, so that written into a script
// element they can never close it.

constexpr std::string_view kHostPage = R"HTML(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; frame-src 'self' about:; connect-src 'none'; form-action 'none'; base-uri 'none'">
<style id="olva-host-theme"></style>
<style>html,body{margin:0;width:100%;height:100%;background:var(--olva-app-background,transparent)}#olva-app{display:block;border:0;width:100%;height:100%;background:transparent}</style>
</head>
<body>
<iframe id="olva-app" title="Application" sandbox="allow-scripts allow-forms"></iframe>
<script>
__OLVA_APP_HOST__
window.__olvaApp.update(__OLVA_APP_INITIAL__);
</script>
</body>
</html>
)HTML";

// `update` reloads the frame only when the document id changes; otherwise it posts the new state,
// so the running page is not reset. The load listener posts the state again because an update made
// during loading can arrive before the frame listens. The sandbox gives the frame an opaque
// origin, so messages are judged by source window and document id. The policy is prepended to the
// head so that it applies before the app's own content. `encode` escapes '<' because script text
// is serialized as it stands. MAX_BODY equals kMaxSubmission, 16384 + 1024 = 17408, and has to
// change with it, though it counts UTF-16 units.
constexpr std::string_view kHostScript = R"JS((function () {
  "use strict";
  var BOOTSTRAP = __OLVA_APP_BOOTSTRAP__;
  var FRAME_STYLE = __OLVA_APP_STYLE__;
  var VIEWPORT = "width=device-width, initial-scale=1, viewport-fit=cover";
  var FRAME_POLICY = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; connect-src 'none'; form-action 'none'; base-uri 'none'; frame-src 'none'";
  var EMPTY = "\u003c!doctype html>\u003chtml>\u003chead>\u003c/head>\u003cbody>\u003c/body>\u003c/html>";
  var MAX_BODY = 17408;
  var frame = document.getElementById("olva-app");
  var hostTheme = document.getElementById("olva-host-theme");
  var current = null;
  function encode(value) { return JSON.stringify(value).replace(/\u003c/g, "\\u003c"); }
  function post(message) { if (frame.contentWindow) frame.contentWindow.postMessage(message, "*"); }
  function withKind(kind, value) { return Object.assign({ kind: kind }, value); }
  function buildDocument(next) {
    var doc = new DOMParser().parseFromString(next.html === "" ? EMPTY : next.html, "text/html");
    var policy = doc.createElement("meta");
    policy.httpEquiv = "Content-Security-Policy";
    policy.content = FRAME_POLICY;
    var viewport = doc.createElement("meta");
    viewport.name = "viewport";
    viewport.content = VIEWPORT;
    var theme = doc.createElement("style");
    theme.id = "olva-app-theme";
    theme.textContent = next.theme;
    var style = doc.createElement("style");
    style.textContent = FRAME_STYLE;
    var script = doc.createElement("script");
    script.textContent = "window.__olvaAppInitial = " + encode(next) + ";\n" + BOOTSTRAP;
    doc.head.prepend(policy, viewport, theme, style, script);
    return "\u003c!doctype html>" + doc.documentElement.outerHTML;
  }
  function update(next) {
    var changed = current === null || current.document !== next.document;
    current = next;
    document.title = next.title;
    frame.title = next.title;
    hostTheme.textContent = next.theme;
    if (!changed) { post(withKind("state", next)); return; }
    frame.srcdoc = buildDocument(next);
  }
  function reply(value) {
    if (!current || !value || value.document !== current.document) return;
    post(withKind("reply", value));
  }
  function nativeChannel() {
    if (window.ipc && typeof window.ipc.postMessage === "function") return function (b) { window.ipc.postMessage(b); };
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.olvaApp && typeof handlers.olvaApp.postMessage === "function")
      return function (b) { handlers.olvaApp.postMessage(b); };
    if (window.OlvaApp && typeof window.OlvaApp.postMessage === "function") return function (b) { window.OlvaApp.postMessage(b); };
    return null;
  }
  frame.addEventListener("load", function () { if (current) post(withKind("state", current)); });
  window.addEventListener("message", function (event) {
    if (event.source !== frame.contentWindow) return;
    var data = event.data;
    if (!current || !data || data.kind !== "action" || data.document !== current.document) return;
    var body = JSON.stringify({ document: data.document, id: data.id, action: data.action, values: data.values });
    if (body.length > MAX_BODY) { reply({ document: data.document, id: data.id, error: "This submission is too large" }); return; }
    var send = nativeChannel();
    if (!send) { reply({ document: data.document, id: data.id, error: "This panel is not connected to Olva" }); return; }
    send(body);
  });
  window.__olvaApp = Object.freeze({ update: update, reply: reply });
})();
)JS";

// After a timeout or an error reply, `retry` keeps the id under the action's name and values, so
// sending the same content again reuses it and record_submission can answer `repeated` instead of
// recording twice. A reply after the timeout finds no pending entry and is dropped. Option values
// travel as JSON text marked `olvaJson`, so the number 1 returns as 1 and not as "1". Range inputs
// count steps from their minimum, so a slider's minimum is raised to a multiple of the step: 3
// with step 5 becomes 5. Loops compare with `!==` to keep '<' out of the text.
constexpr std::string_view kFrameBootstrap = R"JS((function () {
  "use strict";
  var state = window.__olvaAppInitial;
  delete window.__olvaAppInitial;
  var LIMIT = 15000;
  var pending = new Map();
  var retry = new Map();
  function copy(value) { return JSON.parse(JSON.stringify(value === undefined ? {} : value)); }
  function freshId() { return Date.now() + "-" + Math.random().toString(36).slice(2); }
  function send(name, values) {
    if (values === undefined) values = {};
    var key = JSON.stringify([name, values]);
    var id = retry.has(key) ? retry.get(key) : freshId();
    retry.delete(key);
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        pending.delete(id);
        retry.set(key, id);
        reject(new Error("Olva did not acknowledge this action. Check the connection before trying again."));
      }, LIMIT);
      pending.set(id, { resolve: resolve, reject: reject, timer: timer, key: key });
      window.parent.postMessage({ kind: "action", document: state.document, id: id, action: name, values: values }, "*");
    });
  }
  window.olva = Object.freeze({
    action: function (name, values) { return send(name, values); },
    submit: function (values) { return send("submit", values); },
    get data() { return copy(state.values); }
  });
  window.addEventListener("message", function (event) {
    if (event.source !== window.parent) return;
    var data = event.data;
    if (!data || data.document !== state.document) return;
    if (data.kind === "reply") {
      var entry = pending.get(data.id);
      if (!entry) return;
      clearTimeout(entry.timer);
      pending.delete(data.id);
      if (data.error !== undefined && data.error !== null) {
        retry.set(entry.key, data.id);
        entry.reject(new Error(String(data.error)));
      } else {
        entry.resolve({ accepted: true });
      }
    } else if (data.kind === "state") {
      var changed = JSON.stringify(state.values) !== JSON.stringify(data.values);
      var next = Object.assign({}, data);
      delete next.kind;
      state = next;
      var theme = document.getElementById("olva-app-theme");
      if (theme) theme.textContent = state.theme;
      if (changed) window.dispatchEvent(new CustomEvent("olva:state", { detail: copy(state.values) }));
    }
  });

  function fieldNamed(name) {
    var fields = state.fields || [];
    for (var i = 0; i !== fields.length; i++) if (fields[i].name === name) return fields[i];
    return null;
  }
  function collect(form) {
    var values = Object.create(null);
    var controls = form.elements;
    for (var i = 0; i !== controls.length; i++) {
      var control = controls[i];
      var type = (control.type || "").toLowerCase();
      if (!control.name || control.disabled) continue;
      if (type === "button" || type === "submit" || type === "reset" || type === "file") continue;
      if (type === "radio" && !control.checked) continue;
      if (type === "checkbox") { values[control.name] = control.checked; continue; }
      if (control.value === "" && !control.required) continue;
      var field = fieldNamed(control.name);
      var value;
      if (control.dataset.olvaJson !== undefined) {
        try { value = JSON.parse(control.value); } catch (e) { value = control.value; }
      } else if (type === "number" || type === "range" || (field && (field.kind === "number" || field.kind === "integer"))) {
        value = Number(control.value);
      } else if (field && field.kind === "boolean") {
        value = control.value === "true";
      } else {
        value = control.value;
      }
      values[control.name] = value;
    }
    return values;
  }
  function shown(option) { return typeof option === "string" ? option : JSON.stringify(option); }
  function fieldGroup(field) {
    var value = state.values ? state.values[field.name] : undefined;
    var id = "olva-" + field.name;
    var valueText = JSON.stringify(value);
    var radio = field.control === "radio";
    var group = document.createElement(radio ? "fieldset" : "div");
    var label = document.createElement(radio ? "legend" : "label");
    group.className = "olva-field";
    label.className = "olva-label";
    label.textContent = field.label;
    if (!radio) label.htmlFor = id;
    group.appendChild(label);
    var control = null;
    if (radio) {
      field.options.forEach(function (option, index) {
        var row = document.createElement("label");
        row.className = "olva-choice";
        var input = document.createElement("input");
        input.type = "radio";
        input.id = id + "-" + index;
        input.name = field.name;
        input.required = field.required;
        input.value = JSON.stringify(option);
        input.dataset.olvaJson = "";
        input.checked = JSON.stringify(option) === valueText;
        var text = document.createElement("span");
        text.textContent = shown(option);
        row.appendChild(input);
        row.appendChild(text);
        group.appendChild(row);
      });
    } else if (field.control === "select") {
      control = document.createElement("select");
      var none = document.createElement("option");
      none.value = "";
      none.textContent = "Choose an option";
      control.appendChild(none);
      field.options.forEach(function (option) {
        var item = document.createElement("option");
        item.value = JSON.stringify(option);
        item.textContent = shown(option);
        item.selected = item.value === valueText;
        control.appendChild(item);
      });
      control.dataset.olvaJson = "";
    } else if (field.control === "checkbox") {
      var box = document.createElement("input");
      box.type = "checkbox";
      box.id = id;
      box.name = field.name;
      box.checked = value === true;
      label.prepend(box);
      label.classList.add("olva-choice");
    } else if (field.control === "textarea") {
      control = document.createElement("textarea");
      control.value = typeof value === "string" ? value : "";
    } else {
      control = document.createElement("input");
      control.type = field.control === "number" ? "number" : field.control === "slider" ? "range" : "text";
      if (value !== undefined && value !== null) control.value = String(value);
      if (field.minimum !== null) control.min = String(field.minimum);
      if (field.maximum !== null) control.max = String(field.maximum);
      if (field.control !== "text") {
        control.step = field.step !== null ? String(field.step) : field.kind === "integer" ? "1" : "any";
      }
      if (field.control === "slider") {
        var step = field.step !== null ? field.step : field.kind === "integer" ? 1 : null;
        if (step !== null && field.minimum !== null) control.min = String(Math.ceil(field.minimum / step) * step);
        label.classList.add("olva-range-label");
        var output = document.createElement("output");
        var slider = control;
        output.textContent = slider.value;
        slider.addEventListener("input", function () { output.textContent = slider.value; });
        label.appendChild(output);
      }
    }
    if (control) {
      control.id = id;
      control.name = field.name;
      control.required = field.required;
      if (field.min_length !== null) control.minLength = field.min_length;
      if (field.max_length !== null) control.maxLength = field.max_length;
      if (field.description) control.setAttribute("aria-describedby", "olva-help-" + field.name);
      group.appendChild(control);
    }
    if (field.description) {
      var help = document.createElement("p");
      help.className = "olva-help";
      help.id = "olva-help-" + field.name;
      help.textContent = field.description;
      group.appendChild(help);
    }
    return group;
  }
  function buildForm() {
    var form = document.createElement("form");
    form.className = "olva-form";
    var heading = document.createElement("h1");
    heading.textContent = state.title;
    form.appendChild(heading);
    (state.fields || []).forEach(function (field) { form.appendChild(fieldGroup(field)); });
    var actions = document.createElement("div");
    actions.className = "olva-actions";
    var button = document.createElement("button");
    button.type = "submit";
    button.textContent = "Submit";
    actions.appendChild(button);
    form.appendChild(actions);
    var status = document.createElement("p");
    status.className = "olva-status";
    status.setAttribute("role", "status");
    status.setAttribute("aria-live", "polite");
    form.appendChild(status);
    document.body.appendChild(form);
  }
  if (state.generated) {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", buildForm);
    else buildForm();
  }
  document.addEventListener("submit", function (event) {
    if (event.defaultPrevented) return;
    event.preventDefault();
    var form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    if (!form.reportValidity()) return;
    if (form.dataset.olvaPending === "true") return;
    var status = form.querySelector(".olva-status");
    if (!status) {
      status = document.createElement("p");
      status.className = "olva-status";
      status.setAttribute("role", "status");
      form.appendChild(status);
    }
    var values = collect(form);
    var button = event.submitter || null;
    form.dataset.olvaPending = "true";
    if (button) button.disabled = true;
    status.dataset.error = "false";
    status.textContent = "Sending\u2026";
    var name = (button && button.dataset.olvaAction) || form.dataset.olvaAction || "submit";
    send(name, values).then(function () {
      status.textContent = "Sent";
    }, function (error) {
      status.dataset.error = "true";
      status.textContent = (error && error.message) || "Could not submit these values";
    }).then(function () {
      form.dataset.olvaPending = "false";
      if (button) button.disabled = false;
    });
  });
})();
)JS";

// The colours and fonts here are variables that app_theme_css defines in a separate style element.
// A state message replaces that element alone, so a theme change restyles the running page without
// a reload. The host script places this sheet ahead of the app's own head content, so an app's
// later rule of equal specificity wins.
constexpr std::string_view kFrameStyle = R"CSS(*,*::before,*::after{box-sizing:border-box}
:root{color:var(--color-foreground);background:var(--olva-app-background,transparent);font-family:var(--font-sans);font-size:var(--text-body,14px);line-height:1.5;accent-color:var(--color-primary)}
body{margin:0;padding:24px;background:transparent}
@media (max-width:420px){body{padding:16px}}
h1,h2,h3{font-size:var(--text-title,18px);font-weight:600;line-height:1.35;margin:0 0 20px}
p{margin:0 0 16px}
a{color:var(--color-primary)}
code,pre{font-family:var(--font-mono);font-size:var(--olva-mono-size,14px)}
button,input,select,textarea{font:inherit;color:inherit;max-width:100%}
button,input:not([type=checkbox]):not([type=radio]):not([type=range]),select,textarea{border-radius:var(--radius-sm,8px);border:1px solid var(--color-border);background:var(--color-card);padding:10px 12px;min-height:44px}
button{cursor:pointer}
button:hover{background:var(--color-muted)}
button[type=submit]{background:var(--color-primary);color:var(--color-primary-foreground);border-color:transparent;font-weight:600}
button:disabled{cursor:wait;opacity:.6}
input[type=range]{width:100%;min-height:44px}
input[type=checkbox],input[type=radio]{width:20px;height:20px;accent-color:var(--color-check,var(--color-primary))}
:focus-visible{outline:2px solid var(--color-ring);outline-offset:3px}
textarea{min-height:110px;resize:vertical}
.olva-form{margin:0 auto;max-width:640px;display:grid;gap:22px}
.olva-field{display:grid;gap:6px;border:0;margin:0;padding:0}
.olva-label,.olva-help{font-size:var(--text-meta,12px);color:var(--color-muted-foreground)}
.olva-label{font-weight:500}
.olva-help{margin:0}
.olva-choice{display:flex;align-items:center;gap:10px;min-height:44px}
.olva-range-label{display:flex;justify-content:space-between}
.olva-range-label output{color:var(--color-primary);font-variant-numeric:tabular-nums}
.olva-status{min-height:24px;margin:0;color:var(--color-muted-foreground)}
.olva-status[data-error=true]{color:var(--color-destructive)}
.olva-actions{display:flex;gap:16px}
@media (prefers-reduced-motion:reduce){*{scroll-behavior:auto!important}}
)CSS";

/// `text` with the one occurrence of `placeholder` replaced by `with`.
std::string fill(std::string_view text, std::string_view placeholder, std::string_view with) {
  // The search runs once, and the inserted text is not searched again, so each nested text needs
  // its own call. A missing placeholder is no error: the text comes back unchanged, so renaming
  // one in a template means renaming it in render_app_page too.
  std::string out(text);
  std::size_t at = out.find(placeholder);
  if (at != std::string::npos) out.replace(at, placeholder.size(), with);
  return out;
}

/// The JSON text of `value` safe inside a script element: every '<', U+2028 and U+2029 escaped.
std::string script_safe_json(const json::Value& value) {
  std::string text = json::write(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      out += "\\u003c";
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      // U+2028 takes three bytes in UTF-8; skipping two here and one in the loop header moves past
      // all of them. Near the end of the text `compare` looks at fewer bytes and simply does not
      // match.
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      // Other multi-byte characters are copied byte by byte. None of their bytes can be taken for
      // '<', since UTF-8 uses values below 0x80 for ASCII alone.
      out.push_back(text[i]);
    }
  }
  return out;
}

base::Error refusal(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }

}  // namespace

// These views show constants that live as long as the program, so a caller may keep them. The host
// page and host script come with their placeholders still in place; render_app_page is what fills
// them.
std::string_view app_host_page() { return kHostPage; }
std::string_view app_host_script() { return kHostScript; }
std::string_view app_frame_bootstrap() { return kFrameBootstrap; }
std::string_view app_frame_style() { return kFrameStyle; }

// Writes a single `:root` rule in which order decides: the sheet's base tokens, then the chosen
// palette's overrides, then the font and the fixed names. For a property declared twice the later
// declaration wins, so moving a part changes the result.
base::Result<std::string> app_theme_css(const AppThemeInputs& inputs) {
  constexpr std::string_view kOpen = "@theme static {";
  std::size_t start = inputs.token_sheet.find(kOpen);
  // The block ends at a closing brace that directly follows a newline, so an indented brace inside
  // it does not end it. When the opening text is not found, `end` takes the same npos as `start`,
  // and the one test below covers both failures.
  std::size_t end = start == std::string::npos ? start : inputs.token_sheet.find("\n}", start + kOpen.size());
  if (end == std::string::npos) return std::unexpected(refusal("The Olva palette has no base token block"));
  // This has to come before `front()` below, which must not be called on an empty list.
  if (inputs.palettes.empty()) return std::unexpected(refusal("The Olva palette is unavailable"));
  // The first palette is the default: it stays chosen when no theme is set and also when the theme
  // matches no palette, so an unknown name is not an error.
  const AppPalette* chosen = &inputs.palettes.front();
  if (inputs.theme) {
    const AppPalette* builtin = nullptr;
    const AppPalette* custom = nullptr;
    for (const auto& palette : inputs.palettes) {
      // A built-in palette is matched by its `builtin` value and a custom one by its `id`. The
      // first match of each kind is kept, and a built-in wins over a custom palette of the same
      // name wherever they stand in the list.
      if (!builtin && palette.builtin && *palette.builtin == *inputs.theme) builtin = &palette;
      if (!custom && !palette.builtin && palette.id == *inputs.theme) custom = &palette;
    }
    if (builtin)
      chosen = builtin;
    else if (custom)
      chosen = custom;
  }
  std::string css = ":root{";
  // Takes the text between the opening brace and the final newline. With `start` 0, the 15-byte
  // opening and the newline before the brace at 24, the length is 24 - 0 - 15 = 9 bytes. The
  // newline left out is added back on the next line.
  css += std::string_view(inputs.token_sheet).substr(start + kOpen.size(), end - start - kOpen.size());
  css += "\n";
  css += chosen->overrides;
  css += chosen->light ? "color-scheme:light;" : "color-scheme:dark;";
  // A font of nothing but spaces counts as unset and leaves the sheet's own `--font-mono` in
  // force. Otherwise the name is written in double quotes with generic fallbacks after it: Fira
  // Code gives `"Fira Code",ui-monospace,monospace`.
  if (inputs.font && !base::trim_unicode_space(*inputs.font).empty())
    css += "--font-mono:" + json::write(json::Value(*inputs.font)) + ",ui-monospace,monospace;";
  css += "--olva-app-background:transparent;--olva-mono-size:14px;";
  // These are second names for the tokens above. They refer to them through `var()` and hold no
  // values of their own, so they follow whichever palette was chosen.
  css +=
      "--color-background-primary:var(--color-background);--color-background-secondary:var(--color-card);"
      "--color-text-primary:var(--color-foreground);--color-text-secondary:var(--color-muted-foreground);"
      "--color-border-primary:var(--color-border);--font-sans-family:var(--font-sans);"
      "--font-mono-family:var(--font-mono);";
  css += "}";
  return css;
}

// Fails without a partial page when the stored fields or values cannot be read or the theme cannot
// be built. The panel is only read; its id goes into the state, and the scripts use it to tell
// this document's messages from those of another.
base::Result<std::string> render_app_page(const core::pane::protocol::AppPanel& panel, const AppThemeInputs& theme) {
  // A JSON string is also a valid JavaScript string literal, so quotes, backslashes and line
  // breaks in the script survive being assigned to a variable. The style on the next line goes in
  // the same way.
  std::string host = fill(kHostScript, "__OLVA_APP_BOOTSTRAP__", json::write(json::Value(kFrameBootstrap)));
  host = fill(host, "__OLVA_APP_STYLE__", json::write(json::Value(kFrameStyle)));
  std::string page = fill(kHostPage, "__OLVA_APP_HOST__", host);
  // Stays null for a panel without a form, which the frame's script reads as an empty list of
  // fields.
  json::Value fields = nullptr;
  if (auto read = OLVA_TRY(panel_fields(panel))) fields = json::to_value(*read);
  // The panel stores its values as JSON text. They are parsed here so that the state carries an
  // object; the text itself would reach the page as one string, and looking up a field's value by
  // name would fail.
  json::Object values = OLVA_TRY(parse_app_values(panel.values));
  std::string css = OLVA_TRY(app_theme_css(theme));
  // The scripts read these members by name, and `update` replaces the whole state, so a later call
  // has to bring the full set and not just what changed. `generated` is true when the HTML is
  // blank, even if it holds spaces, and makes the frame build its form from `fields`.
  json::Object state{{"document", panel.id},
                     {"title", panel.title},
                     {"html", panel.html},
                     {"fields", std::move(fields)},
                     {"generated", base::trim_unicode_space(panel.html).empty()},
                     {"values", std::move(values)},
                     {"theme", std::move(css)}};
  // The state goes in last because it holds the panel's own text: a title or HTML that happens to
  // contain a placeholder's name is then never searched. Only this part needs the script-safe
  // form, as the fixed texts hold no '<'.
  return fill(page, "__OLVA_APP_INITIAL__", script_safe_json(json::Value(std::move(state))));
}

}  // namespace olva::core::app_panel
