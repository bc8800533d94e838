/*
 * Keeps the built-in guide as text compiled into the program and hands it out by topic. Seven raw
 * string constants feed one table, kEntries, which joins each text to its topic, short name and
 * one-line description. Lookups use a topic's numeric value as the row index, so the table's order
 * and the topic values must agree. guide_index collects the topics from the table and lets
 * guide_topic_list lay them out, so a partial list and the full index look alike. The data is
 * constant: no setup or order of calls is needed, and the views handed out stay valid until the
 * program ends.
 */
#include "cli/dispatch/guide.h"

#include <array>

namespace olva::cli::dispatch {

namespace {

// In a raw string every line break and space is part of the text, so the wrapping seen here is the
// wrapping the reader gets. The text starts right after the opening delimiter, which avoids a
// blank first line, and the break before the closing one gives the final newline that GuideEntry
// promises. Quotes, backticks and parentheses need no escaping; only a closing parenthesis
// followed by guide and a quote would end it. The last paragraph explains --dry-run and --yes for
// all the topics: kMachines tells the reader to use --dry-run without explaining it again.
constexpr std::string_view kCommands = R"guide(Names first. An organization is given by its slug or its id; both work wherever a command takes
`--org`. A machine is given by a name that `olva machine ls`
lists. A host is an ssh destination such as user@host or a configured name. When a
command asks for one of them and you do not know it, list first rather than guess: a wrong name
fails, but a name that happens to exist can act on the wrong thing.

Commands worth knowing:

- `olva ls` lists the sessions on this computer and the conversations in them, with each agent's
  state and the pane that shows it.
- `olva files` browses and edits files in a pane; `olva browser` opens or drives a browser pane.
- `olva --agent AGENT --model MODEL --effort EFFORT --split right` starts a conversation with an
  agent in a new pane beside this one; text on standard input becomes its first message, and the
  new pane's id is printed.
- `olva intercept ID PROMPT` sends a prompt into a running or saved conversation; `olva intercept
  ID --options` shows its settings and the values they can take.
- `olva org export`, `olva org plan`, `olva org apply` and `olva org secret` work on an
  organization's declarations and its secrets.
- `olva catalog` browses the apps, templates and views that can be added.
- `olva machine apps` lists and manages the apps of a machine, including signing an app's account
  in on it.
- `olva repo` lists repositories, clones one onto a machine and starts a chat in it.

Every command has `--help`, and commands with subcommands also take `help SUBCOMMAND`. Read the help
of a command before its first use, no later.

Commands that review a change before making it take `--dry-run` to show the change and `--yes` to
make it without asking. Without either they ask a person at a terminal, and anywhere else they
refuse, so from an agent always pass one of them: first `--dry-run`, then `--yes` once the change
is what was asked for.
)guide";

// Sets who may act on which pane: an agent tidies up the panes it opened and leaves the person's
// alone. kAgents builds on this when it lets a delegated agent close its own pane except while the
// person is using it, so a change to ownership here has to be carried over there. The commands in
// parentheses are given as the only permitted way to act on panes. A further pane command meant
// for agents must be added to that list, or the text steers them away from it.
constexpr std::string_view kPanes = R"guide(Name the pane you run in after the work it holds with `olva pane rename LABEL`, so the person can
tell panes apart at a glance; rename it again when the work changes. Close panes you opened once
their work is done with `olva pane close PANE`.

Act on panes only through the `olva pane` commands (`rename`, `rename-tab`, `move`, `swap`,
`close`). Do not send keys to other panes or write escape sequences to steer the terminal.

Open a pane only when the person asked for one or the work plainly needs one. Never change the
viewer's machine, tab, pane, focus or zoom as a side effect of something else: the person may be
reading or typing elsewhere, and a pane that jumps in front of them loses their place.

To show the person an image, open it with the file tool rather than describing it; to show a page,
open it in a browser pane. When a pane in the viewer's tab already shows what you want to show,
reuse it instead of opening another, and keep new panes in the viewer's current tab.

A pane the person opened is theirs: do not close, move or rename it unless they ask, even when its
work looks all finished or when it seems to be in the way.

Act on clear intent. When it is not clear what the person wants to see, or where, ask in the
conversation instead of opening something on a guess.
)guide";

// The brief and the report are two ends of one exchange. The new agent knows only what its first
// message says, so the way to report back has to be in the brief, and the answer goes to the pane
// named by OLVA_PANE_ID. The state names and the flags of `olva intercept` are written out by
// hand, so renaming one in the program does not change it here. The --options flag is also
// described in kCommands; edit the two together so that the topics do not disagree.
constexpr std::string_view kAgents = R"guide(Delegate by starting a conversation beside the current one: `olva --split right` (or `below`)
with the agent, model and effort you want, and a brief on standard input. The brief is the new
agent's first message and all it knows of the task, so make it complete: what to do, where, what
is already known, what to leave alone, and how to report back. The command prints the new pane's
id; keep it to follow the work.

Message another conversation with `olva intercept ID PROMPT`, where ID is the conversation's id or
its pane's id. `--interrupt` stops its current turn first; `--no-wait` sends the message and
returns at once instead of waiting for the answer. Pass "-" as the prompt to send standard input.
`--options` shows the conversation's settings and the values they can take.

Give each delegated agent one piece of work with a clear end. Several agents on the same files get
in each other's way: split the work by folder or by question, and say in each brief which part is
whose.

A delegated agent reports back to the pane named by `OLVA_PANE_ID` in its environment: it sends
its result there with `olva intercept`, once, when the work is done or it is stuck. It then closes
its own pane with `olva pane close` once its work is finished and reported, unless the person is
using it.

`olva ls` shows which conversations run, in which panes, and what their agents are doing
(Starting, Idle, Working, Stopping, Blocked or Ended). Check it before starting another agent for
the same work.

Run an agent on the machine the work belongs to: the files, tools and credentials are there. Use
`--remote MACHINE` only when the person asked for it, or when it can't run here.
)guide";

// One rule runs through these paragraphs: credentials stay in the vaults and out of the
// conversation. Each case has its own way to keep it: the connect tool for accounts, `olva
// integrations run` for a single command, and the sign-in link for an app's own login. Where none
// of them fits, the text ends in telling or asking the person, not in a workaround. Advice added
// here should offer such a way too, because a bare prohibition leaves an agent with nothing to do
// next.
constexpr std::string_view kServices = R"guide(To get an account or an app for an external service, use the system's connect tool. It knows the
services of the catalogue, how each one signs in and what it needs, and it keeps the credentials in
the organization's vaults. Do not ask the person for passwords, tokens or keys, do not paste them
into the conversation, and do not print commands for the person to run instead.

When the catalogue lacks a service, define it in the organization's own service repository: a
definition names the service, the credential fields it needs, how to check them and how commands
receive them. Then add that repository with `olva org catalog add`, so that the connect tool offers
the service to everyone in the organization.

To run one command with a service's credentials, use `olva integrations run`. The credentials
reach that command only, through its environment or a file the system removes afterwards, and
never appear in the conversation, in the shell history or in the log. Do not copy them out of the
command into files of your own.

`olva integrations` lists what is connected. A connection that fails its check is reported there;
reconnect it through the connect tool rather than editing stored credentials by hand.

Apps sign people in through their own login. When an app needs a browser sign-in, for example an
app running on another machine, use the system's sign-in link (`olva sign-in`), which opens the
login in the person's browser and brings the answer back to the app. Never ask the person to copy
a sign-in code or a callback address by hand when the link can carry it.

Keys of the person's own account (the recovery phrase, device keys) are never handled by agents.
If a task needs them, stop and tell the person what is needed and why.

Prefer a direct integration to browser automation: an integration uses the service's own
interface, keeps its credentials in the vaults and leaves a record of what it did. Browser
automation is off by default, and only the person turns it on, in the settings. When it is off, do
not try to work around it with other tools that drive a browser; ask for an integration instead,
or tell the person what you would need.

Sign-ins expire. When a connection needs signing in again, say so and let the person do that there.

When a service refuses a request, report its answer as it came. Do not retry with broader
permissions or other credentials than the ones the connection holds.
)guide";

// The order of work is the point of this topic: read what exists, change the repository, build,
// plan, and only then apply. Build comes before plan so that a typo shows up on this computer and
// not on the machine. Sections open with a short label such as "Deploys." inside the paragraph,
// since the text carries no headings. Limits stated as facts, such as certificates of at most five
// minutes and a switch that undoes itself when not confirmed, are plain words here and must be
// edited by hand if the commands come to behave differently.
constexpr std::string_view kMachines = R"guide(Read what exists before changing anything: `olva machine ls` lists the organization's machines,
`olva machine look MACHINE` shows a machine's load, memory, failed services and configuration,
`olva machine resources MACHINE` its CPU, RAM and disk, and the organization's repository holds what
each machine is meant to be. A change you make without reading first may undo someone else's.

Reaching machines. Reach a machine with `olva machine access` before falling back to plain ssh: it
gets this device a short-lived certificate for the machine and connects with it. Its certificates
last at most five minutes, so ask for one when you need it rather than keeping it, and never copy
a certificate or a key to another place. Plain ssh is for hosts that are not machines of an
organization.

Organizations. An organization is a git repository built with nix and deployed with
nixos-rebuild. The repository holds one configuration per machine, shared modules, the services
the machines run and the organization's declarations (members, groups, projects and who may reach
what). `olva org export` writes the organization's declarations into the repository,
`olva org plan` shows what applying them would change, and `olva org apply` makes the change.

- Moving an existing setup in: start from the machine's current configuration, commit it as it is,
  and change it in small steps that each plan cleanly.
- Creating one: `olva org new` makes the organization and its repository; add machines to it with
  `olva machine add`, which installs the runtime on a machine and enrols it.
- Settings go into the repository, next to the machine or module they belong to. Secrets go into
  the organization's vaults through `olva org secret`, never into the repository, not even
  encrypted by hand; configurations refer to them by name.
- Check and plan before switching: build the configuration, run `olva org plan`, read what it says
  will change, and only then apply or deploy.

An existing repository can be connected to an organization instead of creating a new one; the
organization then builds from it as it stands.

Deploys. Deploy with `olva machine apply MACHINE`: it builds the machine's configuration, copies it
over and switches to it. Review with `--dry-run` first; a switch that is not confirmed within its
time undoes itself, so a change that cuts off access does not lock everyone out. Servers can be
created in the person's own cloud account from the catalogue, and they join the organization like
any other machine.

Services and schedules. Services are declared, not set up by hand: a service module in the
repository says what runs, as whom, on which port and with which secrets. Schedules are systemd
timers declared the same way; `olva machine schedules MACHINE` lists what runs on its own schedule,
with the next and last run and as whom. A service is private unless it is declared public: private
services are reached through the organization's network or a loopback port, public ones through
their domain, with certificates the machine gets itself.

Secrets. A secret is declared in the repository by name and kind and sealed into the vaults with
`olva org secret`; `olva org secret needs` lists what the declarations ask for and what is still
missing. Some values are minted per machine at deploy instead of being sealed once for all of them
(`--mint tailscale` for an auth key that puts one machine on the tailnet, `--mint github` for a
read-only deploy key of one repository), so that no machine ever holds the credential they are
made from. A secret reaches only the machines and services whose declarations name it.

Nix. Keep changes to the configuration small and in the repository's own style: add a module
rather than editing a shared one for a single machine, and pin new inputs the way the repository
pins the others. Build before planning, so that a typo fails on this computer and not on the
machine. A build that fails tells you the file and line; fix the cause instead of silencing it.

Test machines. Use a test machine to try a change first when one exists, and say so when it does
not: the person decides whether a change goes straight to a machine people use.

Shared folders. `olva machine folders` lists folders on a machine that several people and accounts
read and edit together, and who may use each. Give a teammate access through the organization (a
group, a project, a declared grant) rather than by copying keys or adding accounts by hand; access
given that way is reviewed, planned and taken back like every other declaration.

Logs. Each machine keeps its services' logs in the journal; `olva machine look` shows the failed
services and the end of their logs, and a service's whole log is read on the machine with
`journalctl -u NAME`. Quote only the lines that matter when you report back, not the whole log, and leave
out anything that looks like a secret.

When something fails on a machine, read its logs and the failed services (`olva machine look`)
before changing its configuration, and report what you found with the change you propose. Do not
restart, reboot or roll back a machine people use unless the person asked for it.
)guide";

// The words `olva guide views` point to another topic by its name in kEntries, so renaming that
// row means changing this text as well. The capture rules can be followed on the example given:
// "call the bank tomorrow" reads like a task, "tomorrow" becomes the due date and the rest, "call
// the bank", is the title. The text still asks the agent to check the command's output, because
// how a line is read depends on its wording.
constexpr std::string_view kNotes = R"guide(A notebook is a folder marked by a settings file. `olva notebook` lists this machine's notebooks
and `olva notebook add` makes one; adding a notebook is the person's decision only, so suggest it
rather than doing it. Notes are Markdown files inside a notebook; tasks are notes with a status.

Capture with `olva note TEXT`: the line becomes a note, or a task when it reads like one ("call the
bank tomorrow"), in the default notebook. A date or a time in the line becomes the task's due date,
a #word becomes a tag, and the rest becomes the title. Check what was made in the command's output
instead of assuming how the line was read.

Notes carry properties in their front matter: a block of YAML at the top of the file, between two
lines of three dashes. Keep the properties a notebook already uses, with the same names and kinds
of values, so that its views keep working; add a property only when a view or the person needs it.

Views show notes as tables, lists, boards or calendars. List a notebook's views and make new ones
with the note commands, and read the views guide (`olva guide views`) before writing one by hand.

`olva reminders` shows the reminders of this machine's notebooks: tasks whose due time has come.

Never delete notes; archive them as that notebook does.

On a machine reached over plain ssh, the program is found at the path the machine's runtime
reports, not necessarily on the search path; use that path to run `olva note` there.
)guide";

// The indentation of the sample view matters: YAML nests by leading spaces, and the raw string
// passes them on as they stand, so reflowing the sample would change its meaning. In the sample
// the formula is defined as overdue but used as formula.overdue under properties and order, which
// shows the prefix rule stated above it. The date filter works like this: on the 10th, `due <
// today() + "7d"` keeps what is due before the 17th, overdue notes included, as it has no lower
// bound. "Nothing else exists" closes the function list, so a function added to the language must
// be added here too.
constexpr std::string_view kViews = R"guide(A view is a YAML file with the extension .base, kept beside the notes it shows. It describes which
notes to show, which computed values to add, how to show each property and the named views that
present the result.

Its keys:

- `filters` chooses the notes: one expression, or a list under `and`, `or` or `not`, which nest.
- `formulas` defines computed properties by name; each is one expression, and a view refers to it
  as `formula.NAME`.
- `properties` sets how each property is shown, for example its `displayName`.
- `views` lists the named views. Each has a `type` (table, list, kanban or calendar), a `name`, and
  its own `filters` (applied after the file's), `order` (the properties shown, in order), `sort`
  (a list of `property` and `direction`, ASC or DESC), `limit` and, for kanban, `groupBy`; a
  calendar view names its date property with `date`.

The expression language. Properties of the note are used by name (`status`, `due`); `file.name`,
`file.path`, `file.folder`, `file.ext`, `file.size`, `file.ctime`, `file.mtime` and `file.tags` are
the file's own; `note.NAME` reaches a property whose name clashes with a keyword. Operators:
`==`, `!=`, `<`, `>`, `<=`, `>=`, `&&`, `||`, `!`, `+`, `-`, `*`, `/`, `%`, and parentheses. Texts
are written in double quotes, lists in brackets.

Date spans are texts such as "1d", "2w", "3M", "1y", "4h" or "30m", added to or taken from dates:
`due < today() + "7d"` keeps what is due within a week.

Functions: `now()`, `today()`, `date(TEXT)`, `if(CONDITION, THEN, ELSE)`, `link(PATH)`,
`min(...)`, `max(...)`, `number(VALUE)`, `list(VALUE)`. Methods on values: on texts
`contains()`, `startsWith()`, `endsWith()`, `lower()`, `upper()`, `trim()`, `split()` and
`length`; on lists `contains()`, `join()`, `length` and `isEmpty()`; on dates `format()`, `year`,
`month` and `day`; on files `file.hasTag()`, `file.inFolder()` and `file.hasLink()`. Nothing else
exists: do not invent functions or methods, and do not borrow them from other languages.

An example, a table of open tasks with an overdue flag:

    filters:
      and:
        - file.hasTag("task")
        - status != "done"
    formulas:
      overdue: if(due < today(), "overdue", "")
    properties:
      formula.overdue:
        displayName: Late
    views:
      - type: table
        name: Open tasks
        order: [file.name, due, formula.overdue]
        sort:
          - property: due
            direction: ASC
      - type: kanban
        name: By status
        groupBy: status

Before calling a view done, check it: open it and see that it shows the notes you expect, that
each formula gives a value on a few notes, and that no expression is reported as invalid. A view
showing nothing is often a filter that is too strict, or a misspelt property.
)guide";

// Row i must hold the topic whose numeric value is i, because guide_text and guide_topic_list
// index the table by that value and do not compare it with the row's topic field. With commands as
// 0, views has to be 6. A new topic needs a row at its own position and a larger array size: an
// eighth row does not compile while the size is 7, but a row too few does compile and leaves the
// last one with empty texts. The outer pair of braces is for std::array, the inner for the array
// inside it. Descriptions must stay on one line, as each becomes one line of the index.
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

// Hands out a view of the table itself, without copying. The table has static storage, so the span
// and the texts it leads to may be kept for as long as the program runs.
std::span<const GuideEntry> guide_entries() { return kEntries; }

// Builds the list by appending to one string, row by row. Topics come out in the caller's order
// and a repeated topic gives a repeated line; an empty span gives an empty string with no newline.
std::string guide_topic_list(std::span<const GuideTopic> topics) {
  std::string out;
  for (GuideTopic t : topics) {
    // The index is not range-checked, so each topic must be one of the seven in the table.
    const GuideEntry& e = kEntries[static_cast<std::size_t>(t)];
    out += e.name;
    // Pads the name to a column of 10, so "commands" (8 characters) gets 2 spaces and "panes" (5)
    // gets 5, and both descriptions start in the same column. The comparison comes first because
    // the subtraction is unsigned: for a name of 12 characters, 10 - 12 would wrap round to a huge
    // count instead of going negative. A name of 10 or more gets no space at all before its
    // description, so keep names to 9 characters or fewer.
    out.append(e.name.size() < 10 ? 10 - e.name.size() : 0, ' ');
    out += e.description;
    // The last line gets its newline too, so the result can be printed as it is.
    out += '\n';
  }
  return out;
}

// Goes through guide_topic_list rather than formatting rows itself, so that the padding rule lives
// in one place.
std::string guide_index() {
  // Sized from the table, so the index follows when a row is added without a second count to
  // update.
  std::array<GuideTopic, kEntries.size()> all{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) all[i] = kEntries[i].topic;
  // The array turns into a span that only borrows it. That is enough here, since the list is built
  // before this function returns.
  return guide_topic_list(all);
}

// Returns a view of the constant text, so nothing is allocated and the caller has nothing to free.
// The topic must be one of the table's seven, as the index is not checked.
std::string_view guide_text(GuideTopic topic) { return kEntries[static_cast<std::size_t>(topic)].text; }

}  // namespace olva::cli::dispatch
