// Console machine apps, services and shared folders: `olva machine apps`, `olva machine services`
// and `olva machine folders`.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

namespace {

/// The options of a change that is reviewed and then deployed to a machine.
void add_go_ahead(Command& c, const char* downtime_help) {
  // review_args takes the command by value, so it is moved out and the result assigned back, which
  // leaves the caller's reference usable. It runs before the group below, which names dry_run and
  // yes although this helper declares neither.
  c = review_args(std::move(c));
  c.arg(flag_option("accept_downtime", "accept-downtime", downtime_help));
  c.group(ArgGroup("GoAhead", {"dry_run", "yes", "accept_downtime"}));
}

// Shared by add, edit and rm of both apps and folders, so the same consent reads the same
// everywhere.
constexpr const char* kDeployDowntime = "Go ahead when deploying stops, restarts or reboots something";

/// The answers to an app's questions, for a run with nobody at the terminal to ask.
void add_answering(Command& c) {
  // Used by apps add and apps edit, which therefore take the same answers. A new answer needs its
  // id in this list as well as an argument below.
  c.group(ArgGroup("Answering", {"access", "domain", "accounts", "oidc_issuer", "oidc_client_id",
                                 "oidc_authorization_endpoint", "oidc_token_endpoint", "oidc_userinfo_endpoint",
                                 "backups", "recommended", "from_stdin"}));
  c.arg(text_option("access", "access", "WHO",
                    "Who can open it: olva (only through Olva), tailnet, web, or a gateway such as cloudflare"));
  // The link to --access is stated in the help alone; no requirement between the two options is
  // declared here.
  c.arg(text_option("domain", "domain", "DOMAIN", "The domain it opens on, with --access web or a gateway"));
  // This id holds a sign-in mode, whereas add_who uses the same id "accounts" for Unix accounts.
  // The two helpers must not be applied to one command; today one serves apps and the other
  // folders.
  c.arg(text_option("accounts", "accounts", "HOW", "How people sign in: shared, own, or custom OIDC")
            .choices({"shared", "own", "custom"}));
  c.arg(text_option("oidc_issuer", "oidc-issuer", "OIDC_ISSUER", "Custom OIDC provider's HTTPS issuer URL"));
  c.arg(text_option("oidc_client_id", "oidc-client-id", "OIDC_CLIENT_ID",
                    "Client ID registered with the custom OIDC provider"));
  c.arg(text_option("oidc_authorization_endpoint", "oidc-authorization-endpoint", "OIDC_AUTHORIZATION_ENDPOINT",
                    "Custom provider authorization endpoint, required by Grafana"));
  c.arg(text_option("oidc_token_endpoint", "oidc-token-endpoint", "OIDC_TOKEN_ENDPOINT",
                    "Custom provider token endpoint, required by Grafana"));
  c.arg(text_option("oidc_userinfo_endpoint", "oidc-userinfo-endpoint", "OIDC_USERINFO_ENDPOINT",
                    "Custom provider userinfo endpoint, required by Grafana"));
  c.arg(text_option("backups", "backups", "WHERE", "Back up its data to Olva, encrypted, or not at all")
            .choices({"olva", "off"}));
  c.arg(flag_option("recommended", "recommended",
                    "Take the recommended answer to every question the flags leave open"));
  // Kept in a constant because it is both the short help and the opening of the long help. The
  // std::string below is needed to join it to more text, as two C strings cannot be added.
  constexpr const char* kFromStdin =
      "Read the values only you can choose, such as an app's administrator login, as one JSON object on stdin, "
      "which keeps passwords out of the command line";
  c.arg(flag_option("from_stdin", "from-stdin", kFromStdin)
            .long_about(std::string(kFromStdin) +
                        "\n\nKeyed as the review names them: {\"KEY\": \"value\"}, or {\"KEY\": {\"FIELD\": \"value\"}} "
                        "for one made of fields. Without them, the review says the exact shape it takes, for example "
                        "{\"linkding-admin\": {\"LD_SUPERUSER_NAME\": \"...\", \"LD_SUPERUSER_PASSWORD\": \"...\"}}."));
}

/// Who gets in to something on a machine: declared groups, declared people and Unix accounts.
void add_who(Command& c) {
  // Ids are plural and flags singular: `--group design --group sales` collects both values under
  // "groups". None of the three is marked required, since folders edit shares this helper and may
  // change just a label or a path.
  c.group(ArgGroup("Who", {"groups", "people", "accounts"}));
  c.arg(text_option("groups", "group", "GROUP", "A group: its members with a login on the machine get in. Repeatable")
            .repeatable());
  c.arg(text_option("people", "person", "PERSON", "A person with a login on the machine, by handle or email. Repeatable")
            .repeatable());
  c.arg(text_option("accounts", "account", "ACCOUNT",
                    "A Unix account on the machine: a shared login, or one made there by hand. Repeatable")
            .repeatable());
}

Arg app_positional(const char* what) {
  // The caller supplies the start of the sentence: "The app" becomes "The app, as `olva catalog`
  // names it: ...".
  return Arg::positional_arg("app").value("APP").require().about(std::string(what) +
                                                                  ", as `olva catalog` names it: olva/nextcloud, or "
                                                                  "nextcloud alone");
}

/// Several machines of one organization, and where their configuration folder lives.
void add_workspace(Command& c) {
  // Shared by the lock, ls and supply subcommands of services. MACHINE takes one or more names, so
  // the other inputs, including supply's key, are named options and cannot be mistaken for a
  // further machine.
  c.group(ArgGroup("Workspace", {"machines", "org", "folder", "remote", "json"}));
  c.arg(Arg::positional_arg("machines").value("MACHINE").many().require().about(
      "The machines to change together, by the names `olva machine ls` lists"));
  c.arg(text_option("org", "org", "ORG", "Their organization, when several of yours hold a machine by this name"));
  c.arg(text_option("folder", "folder", "FOLDER",
                    "A configuration folder, edited offline unless --org is given. Omit to use the organization's "
                    "encrypted saved project")
            .default_to(""));
  c.arg(text_option("remote", "remote", "HOST", "The folder and Nix live on this SSH destination"));
  c.arg(flag_option("json", "json"));
}

/// One service's backups on one machine.
void add_backed(Command& c) {
  // The service is a required named option rather than a second positional, which leaves that
  // place free for the snapshot that restore adds.
  c.group(ArgGroup("Backed", {"machine", "org", "service"}));
  c.arg(Arg::positional_arg("machine").value("MACHINE").require().about("The machine, by a name `olva machine ls` lists"));
  c.arg(text_option("org", "org", "ORG", "Its organization, when several of yours hold a machine by this name"));
  c.arg(text_option("service", "service", "SERVICE", "The service whose backups these are").require());
}

Command backups_command() {
  Command backups = leaf_command("backups", "Inspect, check or restore a service's automatic backups");
  // These three differ only in name and help, so one loop builds them with the arguments of
  // add_backed. A backup command that takes more, as restore does, has to be built separately.
  const std::pair<const char*, const char*> plain[] = {
      {"status", "Read the last backup attempt and retained snapshots"},
      {"check", "Verify the repository's indexes and stored snapshots"},
      {"run", "Run a backup now using the service's consistency hooks"},
  };
  for (const auto& [name, about] : plain) {
    Command c = leaf_command(name, about);
    add_backed(c);
    backups.subcommand(std::move(c));
  }
  Command restore = leaf_command("restore", "Replace the service's current data with a retained snapshot");
  // Goes before the snapshot so that MACHINE is declared as the first positional: `restore web1
  // SNAPSHOT --service SERVICE --confirm web1`.
  add_backed(restore);
  // Repeats the three ids from add_backed beside restore's own two, so an argument added to that
  // helper must be listed here too.
  restore.group(ArgGroup("Restore", {"machine", "org", "service", "snapshot", "confirm"}));
  restore.arg(Arg::positional_arg("snapshot").value("SNAPSHOT").require());
  // The grammar makes the option mandatory but does not compare its text with MACHINE.
  restore.arg(text_option("confirm", "confirm", "CONFIRM",
                          "Confirm the exact machine name whose service data will be replaced")
                  .require());
  backups.subcommand(std::move(restore));
  return backups.require_subcommand_with_help();
}

}  // namespace

// Extends a command the caller owns, through a reference, instead of building and returning one as
// the functions below do. Each subcommand is completed before it is moved in, because the local
// must not be changed through its old name afterwards.
void add_services_subcommands(Command& services) {
  services.subcommand(backups_command());
  Command lock = leaf_command("lock", "Pin each selected machine's Nix sources in flake.lock");
  add_workspace(lock);
  services.subcommand(std::move(lock));
  Command ls = leaf_command("ls", "Read enabled services, their pinned catalog, and the machine's Nix files");
  add_workspace(ls);
  services.subcommand(std::move(ls));

  Command supply = leaf_command("supply", "Supply a missing app credential without replacing an existing value");
  add_workspace(supply);
  // Lists the five ids of add_workspace again along with the four declared here, so both lists
  // change together when a workspace option is added.
  supply.group(ArgGroup("Supply", {"machines", "org", "folder", "remote", "json", "key", "generate", "stdin",
                                   "hosted_backup"}));
  supply.arg(text_option("key", "key", "KEY", "The required key shown by services ls").require());
  // Exactly one way of supplying the value; with none, the two that need nothing else are named.
  supply.arg(flag_option("generate", "generate", "Generate the value in the format declared by the app")
                 .conflicts_with_all({"stdin", "hosted_backup"})
                 .required_unless_given("stdin")
                 .required_unless_given("hosted_backup"));
  // Either of the other two flags lifts this requirement. With --generate alone, stdin is excused
  // and nothing conflicts; with --generate --stdin, the conflict refuses the run; with no flag at
  // all, both generate and stdin are reported as missing.
  supply.arg(flag_option("stdin", "stdin", "Read the value from standard input")
                 .conflicts_with_all({"generate", "hosted_backup"})
                 .required_unless_given("generate")
                 .required_unless_given("hosted_backup"));
  // Carries no requirement of its own, which is why it goes unnamed when no source is given.
  // Giving it still excuses the other two, as both list hosted_backup among their exceptions.
  supply.arg(flag_option("hosted_backup", "hosted-backup",
                         "Create a credential limited to this service's hosted backup repository")
                 .conflicts_with_all({"generate", "stdin"}));
  services.subcommand(std::move(supply));
  services.require_subcommand_with_help();
}

// Builds the whole `apps` tree. Each subcommand starts with add_named, then adds its own
// positional and options; the three that change installed apps finish with add_go_ahead, while ls
// and sign-in take no review options.
Command build_machine_apps_command() {
  Command apps("apps");
  Command ls = leaf_command("ls",
                            "Installed apps and connected accounts on a machine, with their state, who each is signed "
                            "in as and which vault keeps its credentials");
  add_named(ls);
  ls.arg(flag_option("json", "json"));
  apps.subcommand(std::move(ls));

  // Serves as the short help and as the first paragraph of the long help, so the two cannot drift
  // apart.
  constexpr const char* kAddAbout = "Install an app on a machine, or connect an account to it. Browse them with: olva catalog";
  Command add = leaf_command("add", kAddAbout);
  add_named(add);
  add.arg(app_positional("The app or account"));
  add_answering(add);
  // Offered on add alone; for an app that is already installed, the separate sign-in subcommand
  // does this.
  add.arg(flag_option("sign_in", "sign-in", "Sign in once it is installed"));
  add_go_ahead(add, kDeployDowntime);
  add.long_about(std::string(kAddAbout) +
                 "\n\nAn app asks who can open it, how people sign in and whether its data is backed up, at a "
                 "terminal or with the flags below. Values only you can choose, such as its administrator login, are "
                 "asked at a terminal; an agent or a script pipes them in with --from-stdin. Nothing is installed "
                 "until the review is accepted.");
  apps.subcommand(std::move(add));

  Command edit = leaf_command("edit", "Change who can open an installed app, how people sign in to it, or its backups");
  add_named(edit);
  edit.arg(app_positional("The app"));
  // The same flags as for add, with none of them required, so an edit can name just the answers
  // that change.
  add_answering(edit);
  add_go_ahead(edit, kDeployDowntime);
  apps.subcommand(std::move(edit));

  Command rm = leaf_command("rm",
                            "Uninstall an app from a machine, after a review that says what stays: its data, its "
                            "backups and its saved values");
  add_named(rm);
  rm.arg(app_positional("The app"));
  // Takes the review options but no answers, since removal asks none of the app's questions.
  add_go_ahead(rm, kDeployDowntime);
  apps.subcommand(std::move(rm));

  Command sign_in = leaf_command("sign-in", "Sign in to an installed app or connect an account on a machine");
  add_named(sign_in);
  sign_in.arg(app_positional("The app or account"));
  apps.subcommand(std::move(sign_in));
  // A bare `olva machine apps` has nothing to run, so a subcommand is demanded.
  apps.require_subcommand_with_help().about("What a machine runs and the accounts it holds: install, remove, sign in");
  return apps;
}

// Builds the `folders` tree on the same pattern as apps: add_named first, then the subcommand's
// own arguments, and add_go_ahead on add, edit and rm.
Command build_machine_folders_command() {
  Command folders("folders");
  // Shared by edit and rm, so that both describe the FOLDER argument alike. For a folder shown as
  // "Client work" and stored as client-work, either form is described as accepted.
  constexpr const char* kFolder = "The folder, by the name people see or the one it is stored as";

  Command ls = leaf_command("ls", "A machine's shared folders: where each one is and who gets in");
  // machine and org are not declared in this function; the group counts on add_named for them, as
  // do the groups of add, edit and rm.
  ls.group(ArgGroup("Ls", {"machine", "org", "json"}));
  add_named(ls);
  ls.arg(flag_option("json", "json"));
  folders.subcommand(std::move(ls));

  constexpr const char* kAddAbout = "Share a new folder, in /srv/shared unless --path says where";
  Command add = leaf_command("add", kAddAbout);
  // The who ids also stand in the "Who" group set up by add_who. The review options are left out,
  // as add_go_ahead gives them a group of their own.
  add.group(ArgGroup("Add", {"machine", "org", "name", "groups", "people", "accounts", "path"}));
  add_named(add);
  add.arg(Arg::positional_arg("name").value("NAME").require().about(
      "What people see in ~/Shared, such as \"Client work\", which is stored as client-work"));
  add_who(add);
  // No default is declared in the grammar; /srv/shared appears in the help text alone, so a
  // missing value has to be resolved by whoever runs the command.
  add.arg(text_option("path", "path", "PATH", "Where the folder lives on the machine, such as /data/projects"));
  add_go_ahead(add, kDeployDowntime);
  add.long_about(std::string(kAddAbout) + "\n\nWho gets in needs at least one of --group, --person or --account.");
  folders.subcommand(std::move(add));

  constexpr const char* kEditAbout = "Change who gets in, the name people see, or where a folder lives";
  Command edit = leaf_command("edit", kEditAbout);
  edit.group(ArgGroup("Edit", {"machine", "org", "folder", "groups", "people", "accounts", "label", "path"}));
  add_named(edit);
  edit.arg(Arg::positional_arg("folder").value("FOLDER").require().about(kFolder));
  add_who(edit);
  // FOLDER finds the existing folder and --label gives its new visible name: `edit web1
  // client-work --label "Client files"`.
  edit.arg(text_option("label", "label", "LABEL", "A new name for people to see"));
  // Has no default, so an edit that leaves the place alone can be told from one that asks for
  // /srv/shared.
  edit.arg(text_option("path", "path", "PATH", "Where the folder lives, or \"\" for /srv/shared"));
  add_go_ahead(edit, kDeployDowntime);
  // The who options replace rather than add: if ana and ben get in now, `--person cleo` leaves
  // cleo alone with access, and keeping ana takes `--person ana --person cleo`.
  edit.long_about(std::string(kEditAbout) +
                  "\n\nNaming anybody with --group, --person or --account replaces everybody who got in before. "
                  "Moving it starts an empty folder at the new place: files do not move, and the old folder is "
                  "removed only if it is empty.");
  folders.subcommand(std::move(edit));

  Command rm = leaf_command("rm", "Stop sharing a folder. A folder holding files stays on the machine");
  rm.group(ArgGroup("Rm", {"machine", "org", "folder"}));
  add_named(rm);
  rm.arg(Arg::positional_arg("folder").value("FOLDER").require().about(kFolder));
  // Even though files stay on the machine, ending a share goes through the same review options as
  // add and edit.
  add_go_ahead(rm, kDeployDowntime);
  folders.subcommand(std::move(rm));

  folders.require_subcommand_with_help().about(
      "Folders on a machine that several people and accounts read and edit together");
  return folders;
}

}  // namespace olva::cli
