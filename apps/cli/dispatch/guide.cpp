#include "cli/dispatch/guide.h"

#include <array>

namespace olva::cli::dispatch {

namespace {

constexpr std::string_view kCommands =
    "Names first. An organization is given by its slug or its id. A machine is given by a name that\n"
    "`olva machine ls` lists; a host is an ssh destination such as user@host. When a command asks for\n"
    "one of them and you do not know it, list first rather than guess.\n"
    "\n"
    "The commands worth knowing:\n"
    "\n"
    "- `olva ls` lists the sessions on this computer and the conversations in them, with each agent's\n"
    "  state.\n"
    "- `olva files` browses and edits files; `olva browser` opens or drives a browser pane.\n"
    "- `olva --agent AGENT --model MODEL --effort EFFORT --split right` starts a conversation with an\n"
    "  agent in a new pane beside this one; text on standard input becomes its first message.\n"
    "- `olva intercept ID PROMPT` sends a prompt into a running or saved conversation.\n"
    "- `olva org export`, `olva org plan`, `olva org apply` and `olva org secret` work on an\n"
    "  organization's declarations and its secrets.\n"
    "- `olva catalog` browses the apps, templates and views that can be added.\n"
    "- `olva machine apps` lists and manages the apps of a machine.\n"
    "- `olva repo` lists repositories, clones one onto a machine and starts a chat in it.\n"
    "\n"
    "Commands that review a change before making it take `--dry-run` to show the change and `--yes` to\n"
    "make it without asking. Without either they ask a person at a terminal, and anywhere else they\n"
    "refuse, so from an agent always pass one of them.\n";

constexpr std::string_view kPanes =
    "Name the pane you run in after the work it holds with `olva pane rename LABEL`, and close panes\n"
    "you opened once their work is done with `olva pane close PANE`.\n"
    "\n"
    "Act on panes only through the `olva pane` commands. Open a pane only when the person asked for\n"
    "one or the work plainly needs one. Never change the viewer's machine, tab, pane, focus or zoom as\n"
    "a side effect of something else.\n"
    "\n"
    "To show the person an image, open it with the file tool rather than describing it. When a pane in\n"
    "the viewer's tab already shows what you want to show, reuse it instead of opening another.\n"
    "\n"
    "Act on clear intent: when it is not clear what the person wants to see, ask.\n";

constexpr std::string_view kAgents =
    "Delegate by starting a conversation beside the current one: `olva --split right` (or `below`)\n"
    "with the agent, model and effort you want, and a brief on standard input. The brief is the new\n"
    "agent's first message, so make it complete: what to do, where, and how to report back.\n"
    "\n"
    "Message another conversation with `olva intercept ID PROMPT`. `--interrupt` stops its current\n"
    "turn first; `--no-wait` sends the message and returns at once instead of waiting for the answer.\n"
    "\n"
    "A delegated agent reports back to the pane named by `OLVA_PANE_ID` in its environment, and closes\n"
    "its own pane with `olva pane close` once its work is finished and reported.\n"
    "\n"
    "`olva ls` shows which conversations run and what their agents are doing.\n"
    "\n"
    "Run an agent on the machine the work belongs to. Use `--remote MACHINE` only when the person\n"
    "asked for it.\n";

constexpr std::string_view kServices =
    "To get an account or an app for an external service, use the system's connect tool. Do not ask\n"
    "the person for credentials and do not print commands for them to run.\n"
    "\n"
    "When the catalogue lacks a service, define it in the organization's own service repository and\n"
    "add that repository with `olva org catalog add`.\n"
    "\n"
    "To run one command with a service's credentials, use `olva integrations run`; the credentials\n"
    "reach that command only and never appear in the conversation.\n"
    "\n"
    "Apps sign people in through their own login; when an app needs a browser sign-in, use the\n"
    "system's sign-in link (`olva sign-in`).\n"
    "\n"
    "Prefer a direct integration to browser automation. Browser automation is off by default, and only\n"
    "the person turns it on, in the settings.\n";

constexpr std::string_view kMachines =
    "Read what exists before changing anything: `olva machine ls`, `olva machine look MACHINE` and\n"
    "the organization's repository.\n"
    "\n"
    "Reach a machine with `olva machine access` before falling back to plain ssh. Its certificates\n"
    "last at most five minutes, so ask for one when you need it rather than keeping it.\n"
    "\n"
    "An organization is a git repository built with nix and deployed with nixos-rebuild. You can move\n"
    "an existing setup into one, create a new one, and add machines to it. Settings go into the\n"
    "repository; secrets go into the organization's vaults through `olva org secret`, never into the\n"
    "repository. Check and plan before switching: `olva org plan` shows what a deploy would change.\n"
    "An existing repository can be connected instead of creating a new one.\n"
    "\n"
    "Deploy with `olva machine apply`. Servers can be created in the person's own cloud account.\n"
    "\n"
    "Services are declared, not set up by hand. Schedules are systemd timers; `olva machine schedule`\n"
    "lists them. A service is private unless it is declared public. Use a test machine to try a\n"
    "change first when one exists.\n"
    "\n"
    "Shared folders (`olva machine folders`) let several people and accounts read and edit the same\n"
    "files; give a teammate access through the organization rather than by copying keys.\n";

constexpr std::string_view kNotes =
    "A notebook is a folder marked by a settings file. `olva notebook` lists this machine's notebooks\n"
    "and `olva notebook add` makes one; adding a notebook is the person's decision only.\n"
    "\n"
    "Capture with `olva note TEXT`: the line becomes a note, or a task when it reads like one, in the\n"
    "default notebook. Notes carry properties in their front matter.\n"
    "\n"
    "Views show notes as tables, lists, boards or calendars; list them and make them with the note\n"
    "commands, and read the views guide before writing one.\n"
    "\n"
    "On a machine reached over plain ssh, the program is found at the path the machine's runtime\n"
    "reports, not necessarily on the search path.\n";

constexpr std::string_view kViews =
    "A view is a YAML file with the extension .base, kept beside the notes it shows.\n"
    "\n"
    "Its keys: `filters` chooses the notes (an expression, or `and`, `or` and `not` lists of them);\n"
    "`formulas` defines computed properties by name; `properties` sets how each property is shown;\n"
    "`views` lists the named views, each with a `type` (table, list, kanban or calendar), a `name`\n"
    "and its own `filters`, `order`, `sort`, `limit` and grouping keys.\n"
    "\n"
    "Expressions use the note's properties by name, `file.name`, `file.path` and the other file\n"
    "properties, operators (==, !=, <, >, <=, >=, &&, ||, !, +, -, *, /, %), date spans such as\n"
    "\"1d\" or \"2w\" added to dates, functions such as `now()`, `today()`, `date()`, `if()` and\n"
    "`link()`, and methods on values such as `contains()`, `startsWith()` and `format()`. Nothing\n"
    "else exists: do not invent functions.\n"
    "\n"
    "An example:\n"
    "\n"
    "    filters:\n"
    "      and:\n"
    "        - file.hasTag(\"task\")\n"
    "        - done != true\n"
    "    formulas:\n"
    "      overdue: due < today()\n"
    "    views:\n"
    "      - type: table\n"
    "        name: Open tasks\n"
    "        order: [file.name, due, formula.overdue]\n"
    "\n"
    "Before calling a view done, open it and check that it shows the notes you expect.\n";

constexpr std::array<GuideEntry, 7> kEntries = {{
    {GuideTopic::commands, "commands", "commands worth knowing and the names they take", kCommands},
    {GuideTopic::panes, "panes", "panes, focus and showing things to the user", kPanes},
    {GuideTopic::agents, "agents", "delegating to agents and messaging other chats", kAgents},
    {GuideTopic::services, "services", "accounts, keys and sign-in for external services", kServices},
    {GuideTopic::machines, "machines", "machines, organizations, deploys, schedules and reaching them", kMachines},
    {GuideTopic::notes, "notes", "notebooks, notes, tasks and the views of them", kNotes},
    {GuideTopic::views, "views", "writing a view of notes: the .base format", kViews},
}};

}  // namespace

std::span<const GuideEntry> guide_entries() { return kEntries; }

std::string guide_topic_list(std::span<const GuideTopic> topics) {
  std::string out;
  for (GuideTopic t : topics) {
    const GuideEntry& e = kEntries[static_cast<std::size_t>(t)];
    out += e.name;
    out.append(e.name.size() < 10 ? 10 - e.name.size() : 0, ' ');
    out += e.description;
    out += '\n';
  }
  return out;
}

std::string guide_index() {
  std::array<GuideTopic, kEntries.size()> all{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) all[i] = kEntries[i].topic;
  return guide_topic_list(all);
}

std::string_view guide_text(GuideTopic topic) { return kEntries[static_cast<std::size_t>(topic)].text; }

}  // namespace olva::cli::dispatch
