// `olva open` and `olva sign-in`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

// Declares and reads `olva open` and `olva sign-in`. Open's options are flat and are copied here
// into `open::Open`, while sign-in has two subcommands whose reading is left to a helper. The
// rules on which options go together sit in the builders, so the readers can copy values without
// comparing them.
Command build_open() {
  Command c("open");
  c.group(ArgGroup("Open", {"link", "new_pane", "new_tab", "pane", "print"}));
  c.arg(Arg::positional_arg("link").value("LINK").about("A website, file path, or note link to follow from the source pane"));
  c.arg(flag_option("new_pane", "new-pane", "Open the link beside its source, preserving existing panes").requires_arg("link"));
  c.arg(flag_option("new_tab", "new-tab", "Open the link in a background tab").requires_arg("link").conflicts_with("new_pane"));
  c.arg(text_option("pane", "pane", "PANE", "A pane from `olva ls`; defaults to the calling terminal pane"));
  // Excluding the link also rules out both placement flags, since they require one: `olva open
  // --print --new-tab` fails for want of a link, and adding the link conflicts with print.
  c.arg(flag_option("print", "print", "Print the application link without opening it").conflicts_with("link"));
  c.about("Open a link, or open the Olva application at this terminal pane").hide();
  return c;
}

// The record is written with its namespace because sign-in has an `Open` of its own with different
// fields. An empty `link` selects the other use of the command, opening the application at a pane.
ParseResult<Commands> read_open(const Matches& m) {
  open::Open r;
  r.link = m.text("link");
  r.new_pane = OLVA_TRY(m.flag("new_pane"));
  r.new_tab = OLVA_TRY(m.flag("new_tab"));
  r.pane = m.text("pane");
  r.print = OLVA_TRY(m.flag("print"));
  return Commands{r};
}

Command build_sign_in() {
  Command c("sign-in");
  c.group(ArgGroup("SignIn"));
  Command link("link");
  link.group(ArgGroup("Link", {"url", "callback", "state"}));
  link.arg(Arg::positional_arg("url").value("URL").require().about(
      "The authorization or device-code verification page supplied by the app"));
  // Callback and state require each other, so a link request carries both or neither; giving one
  // alone is refused.
  link.arg(text_option("callback", "callback", "CALLBACK",
                       "Loopback return URL, when it is not included as redirect_uri in the page URL")
               .requires_arg("state"));
  link.arg(text_option("state", "state", "STATE", "The app's state identifying this login attempt").requires_arg("callback"));
  link.about("Make a one-click browser sign-in link for a Olva conversation");
  c.subcommand(std::move(link));
  Command open("open");
  open.group(ArgGroup("Open", {"url", "remote"}));
  open.arg(Arg::positional_arg("url").value("URL").require());
  open.arg(text_option("remote", "remote", "HOST", "The SSH destination running the app's login process"));
  open.about("Open sign-in in this computer's browser and return to the app's machine");
  c.subcommand(std::move(open));
  // `SignIn` holds either a link or an open request, with no empty case, so one of the two has to
  // be named.
  c.require_subcommand_with_help();
  c.about("Browser sign-in for any app, including apps running on another machine").hide();
  return c;
}

ParseResult<Commands> read_sign_in(const Matches& m) { return Commands{OLVA_TRY(read_sign_in_command(m))}; }

}  // namespace olva::cli
