// Console machine inventory, connection, add and configuration: `olva repo` and `olva machine`.
#include <algorithm>
#include <array>

#include "cli/commands/hooks.h"

namespace olva::cli {

namespace {

// The first string given to text_option is the id that groups, conflicts and requirements refer
// to, and the second is the flag as typed. They are the same here, but `add` below pairs the id
// `called` with `--as`. The argument is returned by value, so a caller can chain further rules
// onto it.
Arg repo_remote(std::string help) { return text_option("remote", "remote", "MACHINE", std::move(help)); }

// The positional is shared by `add`, `rm`, `clone` and `open`. `add` passes false because its help
// offers the current folder's origin as a fallback, while the other three have nothing to fall
// back on and make the name required.
Arg repo_name(bool required, std::string help = {}) {
  return Arg::positional_arg("name").value("NAME").require(required).about(std::move(help));
}

// One wording serves both `clone` and `open`, which take a repository in the same form, so an edit
// here changes the help of both.
constexpr const char* kRepoAddress = "owner/name on GitHub, or the address of a repository anywhere";
constexpr const char* kRepoInto = "Use this folder instead, when ~/code/NAME holds something else";

}  // namespace

// Takes the command by value, hangs the subcommands on it and hands it back, so the caller has to
// keep the returned value. Each subcommand is finished as a local before it is moved into `cmd`;
// anything set on the local after that move would be lost. The group in each one repeats the ids
// of its arguments, so a new option belongs in both places.
Command build_repo_commands(Command cmd) {
  Command ls = leaf_command("ls", "Your repositories, as a machine signed in to GitHub sees them, or an organization's list");
  ls.group(ArgGroup("Ls", {"remote", "org", "json"}));
  // A machine's GitHub sign-in and an organization's list are two different sources, so the two
  // options exclude each other. `repo ls`, `repo ls --remote web` and `repo ls --org acme` each
  // pass, and `repo ls --remote web --org acme` is refused. Declaring the conflict on one of the
  // pair is enough, since that option is present whenever both are.
  ls.arg(repo_remote("The machine to ask, by a name `olva machine ls` lists or an ssh destination; otherwise this "
                     "computer")
             .conflicts_with("org"));
  ls.arg(text_option("org", "org", "ORG", "What this organization works on, rather than what a sign-in reaches"));
  ls.arg(flag_option("json", "json"));
  cmd.subcommand(std::move(ls));

  Command add = leaf_command("add", "Add a repository to what an organization works on, so that the people in it see it");
  // Groups are filled with ids and not with flag spellings, which is why this one says `called`
  // although the user types `--as`. The group is also set before the arguments it names exist, so
  // the order of the two does not matter.
  add.group(ArgGroup("Add", {"name", "org", "called"}));
  add.arg(repo_name(false, "owner/name on GitHub, or an address; otherwise the origin of the folder you are in"));
  add.arg(text_option("org", "org", "ORG"));
  add.arg(text_option("called", "as", "NAME", "What the list calls it; otherwise its own name"));
  cmd.subcommand(std::move(add));

  Command rm = leaf_command("rm", "Take a repository off an organization's list. Clones of it stay where they are");
  rm.group(ArgGroup("Rm", {"name", "org"}));
  rm.arg(repo_name(true));
  rm.arg(text_option("org", "org", "ORG"));
  cmd.subcommand(std::move(rm));

  Command sign_in = leaf_command("sign-in", "Sign in to GitHub on a machine, in your browser, and set git up to push as you");
  sign_in.group(ArgGroup("SignIn", {"remote", "with_token", "json"}));
  // The token is read from stdin, and the conflict keeps that form of sign-in to the computer
  // running the command. With `--remote`, the browser form is the one left.
  sign_in.arg(repo_remote("The machine to sign in on, by a name `olva machine ls` lists or an ssh destination; "
                          "otherwise this computer")
                  .conflicts_with("with_token"));
  sign_in.arg(flag_option("with_token", "with-token",
                          "Sign in with a personal access token read from stdin, rather than in a browser"));
  sign_in.arg(flag_option("json", "json"));
  cmd.subcommand(std::move(sign_in));

  Command clone =
      leaf_command("clone", "Put a repository in ~/code on a machine, or find it already there, and print the folder");
  clone.group(ArgGroup("Clone", {"name", "remote", "into", "json"}));
  clone.arg(repo_name(true, kRepoAddress));
  clone.arg(repo_remote("The machine to put it on, by a name `olva machine ls` lists or an ssh destination; otherwise "
                        "this computer"));
  clone.arg(text_option("into", "into", "PATH", kRepoInto));
  clone.arg(flag_option("json", "json"));
  cmd.subcommand(std::move(clone));

  // Takes the same name, `--remote` and `--into` as `clone`, with the same shared texts, because
  // it may have to clone first. It adds what concerns the chat: which agent to start and whether
  // to split the pane.
  Command open = leaf_command("open", "Clone a repository if it has to, and start a chat in it");
  open.group(ArgGroup("Open", {"name", "remote", "into", "agent", "split"}));
  open.arg(repo_name(true, kRepoAddress));
  open.arg(repo_remote("The machine to work on, by a name `olva machine ls` lists or an ssh destination; otherwise "
                       "this computer"));
  open.arg(text_option("into", "into", "PATH", kRepoInto));
  open.arg(text_option("agent", "agent", "AGENT").short_opt('a'));
  open.arg(flag_option("split", "split", "Open the chat in a new pane to the right of this one, and print the pane's id"));
  cmd.subcommand(std::move(open));

  Command install_git = leaf_command("install-git", "Add git to a machine, where that needs no password");
  install_git.group(ArgGroup("InstallGit", {"remote"}));
  install_git.arg(text_option("remote", "remote", "MACHINE"));
  // Hiding has to happen before the move, so that the mark travels into `cmd` with the subcommand.
  // A hidden command is still registered and can be run by name.
  cmd.subcommand(std::move(install_git.hide()));
  return cmd;
}

// The subcommand is not told apart here: the general reader returns its result, which is wrapped
// in Repo so that callers get a type of their own. OLVA_TRY passes a parse error straight back
// instead of wrapping it.
ParseResult<Repo> read_repo_command(const Matches& m) { return Repo{OLVA_TRY(read_unbuilt_subcommand(m))}; }

// Gives a command the required machine name and the `--org` that settles which machine is meant
// when two organizations use the same name. It sits outside the unnamed namespace, so it can be
// called from other source files. Arguments a command adds afterwards stay outside the `Named`
// group, which holds just these two ids.
void add_named(Command& c) {
  c.group(ArgGroup("Named", {"machine", "org"}));
  c.arg(Arg::positional_arg("machine").value("MACHINE").require().about("The machine, by a name `olva machine ls` lists"));
  c.arg(text_option("org", "org", "ORG", "Its organization, when several of yours hold a machine by this name"));
}

namespace {

// One row of the table below. The views point at string literals, which live as long as the
// program, so nothing has to own the text. `hidden` defaults to false, so a row needs a third
// value only to stay out of the help. The table's size is written out: a row too many does not
// compile, while a row too few leaves an entry with an empty name.
struct MachineSubcommand {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
};

// The twenty subcommands that add, list, reach and change machines, in the order of the help; their
// arguments come with the machine commands.
constexpr std::array<MachineSubcommand, 20> kFleetSubcommands = {{
    {"add", "Connect your own server"},
    {"reinstalled", "Record the new host key of a machine that was reinstalled"},
    {"ls", "Every machine you can reach, in every organization you belong to"},
    {"secrets", "The secrets a machine is still waiting for, and who can supply them"},
    {"logins", "Who can log in to a machine, and as what", true},
    {"access", "Sign a certificate to log in to a machine"},
    {"export-secrets", "Write a vault's secrets for a machine, encrypted to that machine", true},
    {"apply", "Apply a machine's saved configuration"},
    {"update", "Update nixpkgs and converge machines to their configuration"},
    {"rm", "Take a machine out of the organization, leaving the machine alone"},
    {"measure", "Ask a machine what it is, and how it is doing", true},
    {"init", "Prepare and save a machine from a template", true},
    {"services", "Inspect machine services, supply credentials, manage backups and pin sources"},
    {"carries", "Say which integrations each person brings their own sign-in for", true},
    {"give", "Give somebody a login on one machine, through a group that reaches it and nothing else"},
    {"share", "Let groups log in to one shared Linux account on a machine", true},
    {"tailscale", "Join a machine to Tailscale, then close public SSH", true},
    {"device-access", "Reach this computer or a machine from your other devices", true},
    {"device-access-guide", "Show how to set up access from your other devices", true},
    {"device-access-status", "Check whether another device has finished setting up access", true},
}};

// These names are kept by hand beside the commands that add_look_subcommands builds.
// is_machine_subcommand consults this list and not the built tree, so a command added there
// without its name here would parse but not be recognized by that check.
constexpr std::array<std::string_view, 7> kLookSubcommands = {"apps",  "folders",   "look",    "resources",
                                                              "check", "schedules", "scaffold"};

// Shared by `apply`, `update` and `tailscale`. `give` has a longer text of its own, because there
// the flag does not cover taking somebody's access away.
constexpr const char* kAcceptDowntime =
    "Go ahead when switching stops, restarts or reboots something, without being asked";

/// The computer running the command, or one machine an organization holds.
void add_reached(Command& c) {
  // Unlike add_named, this leaves the machine optional, since leaving it out means the computer
  // running the command.
  c.group(ArgGroup("Reached", {"machine", "org"}));
  c.arg(Arg::positional_arg("machine").value("MACHINE").about(
      "The machine, by a name `olva machine ls` lists. Omit for the computer running this command"));
  // A machine's name can lead to its organization, but this computer has no such name on the
  // command line, so the organization must then be given. `device-access web` passes without
  // `--org`, `device-access --org acme` passes without a machine, and `device-access` with neither
  // is refused.
  c.arg(text_option("org", "org", "ORG",
                    "The organization, by id or slug. For a machine, only when several of yours hold one by its name")
            .required_unless_given("machine"));
}

/// Machines named in order, for the commands that switch them.
Arg machine_names(const char* verb) {
  // The verb completes the sentence, as in "Several are switched one at a time". Whether names are
  // needed is left to the caller: `apply` requires them outright, while `update` accepts `--all`
  // in their place.
  return Arg::positional_arg("machines").value("MACHINE").many().about(
      std::string("The machines, by name. Several are ") + verb + " one at a time, in the order given");
}

/// carries, give, share, tailscale and the device access commands.
bool add_access_args(Command& c) {
  // Last of three functions that hand a command along by name: add_fleet_args tries its own names,
  // then add_change_args, then this one. A name nobody matched returns false before anything was
  // added, which lets the caller give the untouched command a general set of arguments instead.
  const std::string& n = c.name;
  if (n == "carries") {
    add_named(c);
    c.arg(text_option("carries", "carries", "INTEGRATION",
                      "An integration everybody here carries their own copy of. Repeatable")
              .long_about("An integration everybody here carries their own copy of. Repeatable\n\nReplaces the list, "
                          "so naming none takes the whole thing off.")
              .repeatable());
  } else if (n == "give") {
    add_named(c);
    c.arg(Arg::positional_arg("email").value("EMAIL").require().about("Their email address"));
    // The id is plural and the flag singular, so it is typed once per folder, as in `--folder docs
    // --folder photos`, while code that reads the result asks for `folders`.
    c.arg(text_option("folders", "folder", "FOLDER", "A shared folder on the machine to put them in too. Repeatable")
              .repeatable());
    c.arg(flag_option("accept_downtime", "accept-downtime",
                      "Go ahead when deploying stops, restarts or reboots something, without being asked. Taking "
                      "somebody's access away is still asked"));
  } else if (n == "share") {
    add_named(c);
    c.arg(Arg::positional_arg("account").value("ACCOUNT").require().about(
        "The Linux account they share. It must already exist on a machine you brought"));
    c.arg(text_option("access", "access", "GROUP", "A group that shares it. Repeatable").repeatable());
    c.arg(flag_option("admin", "admin", "Let this account become root"));
    c.arg(flag_option("remove", "remove", "Stop sharing it instead"));
  } else if (n == "tailscale") {
    add_named(c);
    c.arg(text_option("secret", "secret", "SECRET").default_to("tailscale-auth"));
    c.arg(text_option("tags", "tag", "TAGS", "Authorized tailnet tag; defaults to tag:olva when creating enrollment")
              .repeatable());
    c.arg(flag_option("accept_downtime", "accept-downtime", kAcceptDowntime));
  } else if (n == "device-access") {
    add_reached(c);
    // The two name different routes to the same place, so they exclude each other. Giving neither
    // is valid and, as the help says, keeps the route this computer uses.
    c.arg(flag_option("tailscale", "tailscale",
                      "Reach it over Tailscale. Without this or --address, the way this computer reaches it")
              .conflicts_with("address"));
    c.arg(text_option("address", "address", "ADDRESS",
                      "Use an existing network: a DNS name or IP reachable by your other devices")
              .conflicts_with("tailscale"));
    c.arg(flag_option("enable", "enable", "Apply the displayed access setup and verify it using a new device key"));
  } else if (n == "services") {
    // This one is a parent with subcommands of its own, so it gets neither a machine nor an
    // `--org` at this level.
    add_services_subcommands(c);
  } else if (n == "device-access-guide") {
    add_reached(c);
  } else if (n == "device-access-status") {
    add_reached(c);
    // Both values are required, so a status check always names one particular setup attempt along
    // with the machine or organization from add_reached.
    c.arg(text_option("id", "id", "ID").require());
    c.arg(text_option("challenge", "challenge", "CHALLENGE").require());
  } else {
    return false;
  }
  return true;
}

/// apply, update, rm, measure and init: the commands that change what runs on a machine, or its record.
bool add_change_args(Command& c) {
  const std::string& n = c.name;
  if (n == "apply") {
    // `apply` works in two ways, from the saved project or from a local flake. `local` lists the
    // options of the second way, and each option of the first conflicts with the whole list.
    // `saved` below does the same in the other direction. The machines, `--org`,
    // `--accept-downtime` and `--dry-run` are in neither list and go with both ways.
    const std::vector<std::string> local = {"repo", "user"};
    c.arg(text_option("folder", "folder", "FOLDER", "Organization project folder; defaults to the saved project")
              .conflicts_with_all(local));
    c.arg(text_option("remote", "remote", "HOST", "Evaluate the project on this SSH destination").conflicts_with_all(local));
    c.arg(text_option("expect", "expect", "EXPECT", "Require the fingerprint from the reviewed service plan")
              .conflicts_with_all(local));
    c.arg(flag_option("json", "json", "Print the deployment results as JSON").conflicts_with_all(local));
    c.arg(machine_names("switched").require());
    c.arg(text_option("org", "org", "ORG", "Their organization, when several hold a machine by the first name"));
    // With these lists `apply web --repo . --user root` passes, since both options are local, and
    // `apply web --repo . --json` is refused, since `json` belongs to the saved project. A new
    // option tied to one way has to join its list here and also conflict with the other list.
    const std::vector<std::string> saved = {"folder", "remote", "expect", "json"};
    c.arg(text_option("repo", "repo", "PATH", "Apply from this local organization flake instead of the saved project")
              .raw_path()
              .conflicts_with_all(saved));
    c.arg(text_option("user", "user", "USER", "Log in as this account instead of the one the declaration names")
              .conflicts_with_all(saved));
    // A dry run switches nothing, so there is no downtime to accept, and the two flags exclude
    // each other from both sides.
    c.arg(flag_option("accept_downtime", "accept-downtime", kAcceptDowntime).conflicts_with("dry_run"));
    c.arg(flag_option("dry_run", "dry-run",
                      "Build the configuration of the folder, or of --repo, on the machine and say what switching "
                      "would stop, restart or reboot, without switching")
              .conflicts_with("accept_downtime"));
  } else if (n == "update") {
    // Exactly one way of choosing machines has to be used: names or `--all`. `update` alone is
    // refused, and so is `update web --all`.
    c.arg(machine_names("updated").required_unless_given("all").conflicts_with("all"));
    c.arg(text_option("org", "org", "ORG", "Their organization, when several hold a machine by the first name"));
    // `--all` has no machine name from which an organization could be found, so it requires
    // `--org`. `update --all --org acme` passes and `update --all` does not.
    c.arg(flag_option("all", "all", "Update every machine with a declared template in the organization --org names")
              .requires_arg("org")
              .conflicts_with("machines"));
    c.arg(flag_option("template", "template", "Update shared template modules instead of nixpkgs"));
    c.arg(flag_option("prepare_only", "prepare-only", "Write the new lock for review without deploying"));
    c.arg(flag_option("accept_downtime", "accept-downtime", kAcceptDowntime));
  } else if (n == "rm") {
    add_named(c);
    c.arg(text_option("confirm", "confirm", "NAME", "Confirm by typing the machine's name again"));
  } else if (n == "measure") {
    add_named(c);
    c.arg(text_option("user", "user", "USER", "Log in as this user instead of the machine's first account"));
  } else if (n == "init") {
    c.arg(Arg::positional_arg("machine").value("MACHINE").require().about("Name for the machine"));
    // Either of the two exceptions is enough alone; they could not both be demanded, because
    // `--folder` and `--existing` conflict. So `init web` is refused, while `init web --org acme`,
    // `init web --existing` and `init web --folder .` pass. `--org` beside `--existing` is still
    // allowed, to settle a name that several organizations use.
    c.arg(text_option("org", "org", "ORG",
                      "The organization it is saved in, by id or slug. With --existing, only when several hold a "
                      "machine by this name")
              .required_unless_given("folder")
              .required_unless_given("existing")
              .conflicts_with("folder"));
    c.arg(text_option("template", "template", "TEMPLATE", "Machine template").default_to("olva/base"));
    c.arg(text_option("vault", "vault", "VAULT",
                      "Declared vault for the configuration project, when the organization has none yet")
              .conflicts_with("folder"));
    c.arg(text_option("access", "access", "GROUP",
                      "Declared groups whose members get a login on this machine. Repeatable. In a folder, the group "
                      "every organization starts with when left out")
              .repeatable());
    c.arg(flag_option("existing", "existing",
                      "Initialize the declared machine while keeping its disk, boot loader and system, and its access "
                      "unless --access says otherwise")
              .conflicts_with("folder"));
    // A folder replaces an organization's saved configuration as the place to write to, so the
    // options that speak about the saved one are refused beside it. `org`, `vault` and `existing`
    // each declare the same conflict from their side, and the two sides should change together.
    c.arg(text_option("folder", "folder", "DIR",
                      "Add the machine to the organization repository in this folder, which `org init` wrote, instead "
                      "of to an organization's saved configuration")
              .raw_path()
              .conflicts_with_all({"org", "vault", "existing"}));
    // This group covers just the pair that describes a running machine, and the other `init`
    // arguments stay outside it. Its members may be given together, and have to be when a
    // fingerprint is given, since `--host-key` requires `--host`.
    c.group(ArgGroup("Running", {"host", "host_key"}));
    c.arg(text_option("host", "host", "USER@HOST",
                      "Where it runs now, as you would give it to ssh: `root@host`, `ssh://root@host:port` or an alias "
                      "from your SSH config. Its disk, boot loader and host key are read from it. Left out, it is a "
                      "machine that does not exist yet"));
    c.arg(text_option("host_key", "host-key", "FINGERPRINT",
                      "The host key fingerprint you confirmed, for a machine this computer's SSH has never connected to")
              .requires_arg("host"));
  } else {
    return add_access_args(c);
  }
  return true;
}

/// The subcommands whose arguments this tree declares; false for one left taking any words.
bool add_fleet_args(Command& c) {
  // Start of the lookup by name. Each of the twenty names in the table is matched here or in one
  // of the two functions this falls through to. A name can be claimed by one branch only, because
  // the first match ends the search.
  const std::string& n = c.name;
  if (n == "add") {
    c.arg(Arg::positional_arg("address").value("ADDRESS").require().about(
        "Where to reach it, as you would give it to ssh: `user@host`, `ssh://user@host:port`, a host, or an alias "
        "from your SSH config"));
    c.arg(text_option("name", "name", "NAME", "What to call it, from the address when left out"));
    c.arg(text_option("org", "org", "ORG", "The organization it joins, by id or slug"));
    c.arg(text_option("host_key", "host-key", "FINGERPRINT",
                      "The host key fingerprint you confirmed, for a server this computer's SSH has never connected "
                      "to. Asked for in place when there is a terminal to ask in"));
  } else if (n == "reinstalled") {
    add_named(c);
    c.arg(text_option("host_key", "host-key", "FINGERPRINT",
                      "The fingerprint of its SSH host key as the machine itself shows it, `SHA256:...`")
              .require());
  } else if (n == "ls") {
    c.arg(text_option("org", "org", "ORG", "One organization's machines in detail, by id or slug"));
    // This flag is about which hosts the plain list shows, while `--org` switches to one
    // organization in detail, so the two are not accepted together.
    c.arg(flag_option("ssh_config", "ssh-config", "List the hosts in ~/.ssh/config even when the preference hides them")
              .conflicts_with("org"));
  } else if (n == "secrets") {
    add_named(c);
    c.arg(text_option("out", "out", "OUT").default_to("machines").raw_path());
  } else if (n == "logins" || n == "access") {
    // These two need nothing beyond the machine and its organization.
    add_named(c);
  } else if (n == "export-secrets") {
    // Spelled out instead of using machine_names, whose help promises that machines are handled
    // one at a time in the order given. That promise is made for the commands that switch
    // machines, and this one writes secrets.
    c.arg(Arg::positional_arg("machines").value("MACHINE").many().require().about("The machines, by name"));
    c.arg(text_option("org", "org", "ORG", "Their organization, when several hold a machine by the first name"));
    c.arg(text_option("vault", "vault", "VAULT", "Which vault to write. `olva org secret ls` shows the ones you can open"));
    c.arg(text_option("out", "out", "OUT",
                      "Organization project root. Defaults to the checkout containing the current directory")
              .raw_path());
  } else if (!add_change_args(c)) {
    return false;
  }
  return true;
}

/// A subcommand with its summary and the arguments declared above.
Command machine_subcommand(const MachineSubcommand& s) {
  // The name has to be set first, because the argument functions choose their branch by reading
  // `c.name`.
  Command c{std::string(s.name)};
  // A row added to the table without a branch of its own ends up here and takes any words, so it
  // shows in the help and parses before its arguments are declared.
  if (!add_fleet_args(c)) add_unbuilt_args(c);
  c.about(std::string(s.about));
  if (s.hidden) c.hide();
  return c;
}

// Optional, unlike the machine in add_named, and without an `--org` beside it. `check` adds its
// own `--org` and conflict on top.
Arg machine_positional(std::string help = {}) {
  return Arg::positional_arg("machine").value("MACHINE").about(std::move(help));
}

/// `apps`, `folders`, `look`, `resources`, `check`, `schedules` and `scaffold`, after the twenty.
void add_look_subcommands(Command& cmd) {
  // The first two come complete from their own builders, and the other five are put together here.
  // They are added after the table's commands because build_machine_commands calls this last.
  cmd.subcommand(build_machine_apps_command());
  cmd.subcommand(build_machine_folders_command());

  Command look("look");
  look.about("Resources and what uses memory, failed services and NixOS configuration");
  look.arg(machine_positional("A name `olva machine ls` lists or an ssh destination, instead of this computer"));
  // Watching keeps a screen open, while `--json` prints a single snapshot, so one call cannot do
  // both.
  look.arg(flag_option("watch", "watch", "Stay open and keep it current, as `olva machine` alone does")
               .conflicts_with("json"));
  look.arg(flag_option("json", "json", "Machine-readable snapshot, also works without a terminal"));
  cmd.subcommand(std::move(look));

  Command resources("resources");
  resources.about("CPU, RAM and disk usage over the existing machine connection");
  resources.arg(machine_positional());
  resources.arg(flag_option("json", "json"));
  cmd.subcommand(std::move(resources));

  Command check("check");
  check.about("Its connection, operating system and whether Olva can install apps there, as JSON");
  // A machine is named either as one an organization holds or as a bare SSH destination. `check`,
  // `check web` and `check --remote root@host` pass, and `check web --remote root@host` is
  // refused.
  check.arg(machine_positional("A name `olva machine ls` lists, instead of this computer").conflicts_with("remote"));
  // The organization only helps to tell apart machines of the same name, so it needs the name. As
  // `--remote` excludes the name, `--org` cannot be combined with `--remote` either.
  check.arg(text_option("org", "org", "ORG", "Their organization, when several hold a machine by that name")
                .requires_arg("machine"));
  check.arg(text_option("remote", "remote", "HOST", "An SSH destination, for a machine no organization holds"));
  cmd.subcommand(std::move(check));

  Command schedules("schedules");
  schedules.about("What runs on its own schedule: when, its next and last run, and as whom");
  schedules.arg(machine_positional());
  schedules.arg(flag_option("json", "json", "Machine-readable, with systemd's own calendar expressions"));
  cmd.subcommand(std::move(schedules));

  Command scaffold("scaffold");
  scaffold.about("Create a tiny page and NixOS service module for a first deployment");
  // The one command in this function that needs its argument; it creates the folder, so there is
  // no current one to assume.
  scaffold.arg(Arg::positional_arg("folder").value("FOLDER").require().raw_path().about(
      "New folder inside the machine's configuration project"));
  cmd.subcommand(std::move(scaffold));
}

}  // namespace

Command build_machine_commands(Command cmd) {
  // Table order becomes registration order, so moving a row moves the command.
  for (const auto& s : kFleetSubcommands) cmd.subcommand(machine_subcommand(s));
  add_look_subcommands(cmd);
  return cmd;
}

// Answers from the two name lists without building the command tree. The match is exact and
// case-sensitive, and hidden commands count too: `logins` gives true, while `Logins` and an empty
// name give false.
bool is_machine_subcommand(std::string_view name) {
  auto named = [name](const MachineSubcommand& s) { return s.name == name; };
  return std::any_of(kFleetSubcommands.begin(), kFleetSubcommands.end(), named) ||
         std::find(kLookSubcommands.begin(), kLookSubcommands.end(), name) != kLookSubcommands.end();
}

// The general reader's result is already the return type, so it is passed on with its errors and
// needs no unwrapping, unlike read_repo_command.
ParseResult<Unbuilt> read_machine_command(const Matches& m) { return read_unbuilt_subcommand(m); }

// The options go on the command itself, as the catalog has no subcommands.
Command build_catalog_commands(Command cmd) {
  cmd.arg(Arg::positional_arg("query").value("QUERY").about("Search names, summaries and Markdown descriptions"));
  // A closed set: a value outside these five is a parse error, so a new part of the catalog has to
  // be added here before it can be asked for.
  cmd.arg(text_option("only", "only", "ONLY", "Browse one part of the catalog instead of every app")
              .choices({"olva", "internal", "external", "templates", "views"}));
  cmd.arg(text_option("machine", "machine", "MACHINE",
                      "Say what each app offers on this machine: install, sign in, or nothing"));
  cmd.arg(text_option("org", "org", "ORG",
                      "Read the catalog repositories of this organization in your account. Without it, those of "
                      "the organization whose folder this is run in"));
  // Inspecting one entry by its qualified name and searching by words are different requests, so a
  // query is refused beside it.
  cmd.arg(text_option("show", "show", "SHOW", "Inspect one qualified name, including requirements and full Markdown")
              .conflicts_with("query"));
  // Each occurrence carries one namespace and its flake, so two sources take two flags. No check
  // is attached here for the `=` form, so whoever reads the value has to handle text without it.
  cmd.arg(text_option("source", "source", "NAMESPACE=FLAKE",
                      "Replace the default source. Repeat for several namespaced repositories")
              .repeatable());
  cmd.arg(flag_option("json", "json", "Return structured metadata without starting an interactive screen"));
  cmd.arg(flag_option("refresh", "refresh", "Fetch and cache the latest catalog repository revisions"));
  cmd.group(ArgGroup("CatalogArgs", {"query", "only", "machine", "org", "show", "source", "json", "refresh"}));
  return cmd;
}

// read_unbuilt gives a plain value and not a ParseResult, so there is no error to unwrap. The
// options arrive as they were parsed.
ParseResult<CatalogArgs> read_catalog_command(const Matches& m) { return CatalogArgs{read_unbuilt(m)}; }

}  // namespace olva::cli
