// `olva ai`, `olva agents`, `olva integrations` and `olva browser`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_ai() {
  Command c("ai");
  c.group(ArgGroup("Ai", {"organization", "models"}));
  // The value may be left out: `--organization` alone asks who pays, `--organization acme`
  // chooses. The conflict is declared on this side only, yet it refuses the pair in both orders.
  c.arg(text_option("organization", "organization", "ORG",
                    "Show which of your organizations pays for Olva AI, or choose one by id or slug for every machine "
                    "signed in to this account")
            .optional_value()
            .conflicts_with("models"));
  c.arg(flag_option("models", "models",
                    "Read the managed model catalog and who pays for it, without requesting billing history"));
  c.about("Show Olva AI's models, prices, paying organization and credit usage").hide();
  return c;
}

// Keeps three cases apart: `ai` leaves organization empty, `ai --organization` sets it with no
// text inside, and `ai --organization acme` sets it to "acme". Reading the text alone would merge
// the first two.
ParseResult<Commands> read_ai(const Matches& m) {
  Ai r;
  // Asked first whether it occurs at all: given bare is not the same as not given.
  if (m.given("organization")) r.organization = m.text("organization");
  r.models = OLVA_TRY(m.flag("models"));
  return Commands{r};
}

Command build_agents() {
  Command c("agents");
  c.group(ArgGroup("Agents"));
  c = build_agents_commands(std::move(c));
  c.about("List, enable or disable agents");
  return c;
}

ParseResult<Commands> read_agents(const Matches& m) {
  Agents r;
  // No subcommand is required, so `olva agents` alone parses and leaves the command empty. The
  // reader is called only for a name that belongs to this group.
  if (auto name = m.subcommand_name(); name && is_agents_subcommand(*name)) r.command = OLVA_TRY(read_agents_command(m));
  return Commands{r};
}

Command build_integrations() {
  Command c("integrations");
  c.group(ArgGroup("Integrations"));
  c = build_integrations_commands(std::move(c));
  c.about("Connect external accounts and use their credentials. Apps on a machine: olva machine apps");
  return c;
}

ParseResult<Commands> read_integrations(const Matches& m) {
  Integrations r;
  // The same test as in read_agents: without a subcommand the record stays empty and the line is
  // still valid.
  if (auto name = m.subcommand_name(); name && is_integrations_subcommand(*name))
    r.command = OLVA_TRY(read_integrations_command(m));
  return Commands{r};
}

Command build_browser() {
  Command c = build_browser_commands(Command("browser"));
  c.about("Open or control a browser pane");
  return c;
}

// Reads without looking for a subcommand name first, unlike agents and integrations.
ParseResult<Commands> read_browser(const Matches& m) { return Commands{OLVA_TRY(read_browser_command(m))}; }

}  // namespace olva::cli
