// Console agent and integration commands: `olva agents` and `olva integrations`.
#include <algorithm>
#include <array>

#include "cli/commands/hooks.h"

namespace olva::cli {

namespace {
// Declares the subcommands of `agents`, `integrations` and `notebook` and passes what was typed on
// as `Unbuilt` records. For the first two, a name array drives both the building loop and the test
// of whether a word is a subcommand, and a chain of name comparisons supplies the arguments.
// Agents names without declared arguments get the generic unbuilt ones instead. Reading goes
// through `read_unbuilt_subcommand`; only `agents sign-out` and `agents connect` then have their
// parsed options written back as words.
constexpr std::array<std::string_view, 16> kAgents = {"default", "check", "install",  "prepare", "options", "new-chat",
                                                      "settings", "connections", "accounts", "sign-out", "usage",
                                                      "connect", "ls", "on", "off", "exec"};
// The size is spelled out and must match the list, here and in the array above. A name too many
// fails to compile, but one too few leaves an empty name at the end, which the building loop would
// register as a subcommand.
constexpr std::array<std::string_view, 13> kIntegrations = {"verify", "inspect", "sign-out", "adapters", "invoke",
                                                            "files",  "move",    "repositories", "ls", "connect",
                                                            "run",    "carry",   "rm"};

// Exact, case-sensitive search. The size is a template parameter so that arrays of different
// lengths can share it.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
}  // namespace

namespace {

constexpr const char* kSavedAccount = "A saved account, by its ID or the account it signed in as";
constexpr const char* kRemoteHost = "On this SSH destination instead of here";

// The agent's name as a positional argument. It is required unless a caller passes false, as
// `check` does to allow a run without naming an agent.
Arg agent_name(bool required = true, std::string help = {}) {
  return Arg::positional_arg("name").value("NAME").require(required).about(std::move(help));
}

/// The subcommands that take one agent's name and nothing else.
struct NameOnly {
  std::string_view name;
  // The name given to the argument group, whose one member is `name`.
  const char* record;
  const char* about;
  // Help for the positional itself; an empty string where the subcommand's own description is
  // enough.
  const char* name_help;
};
constexpr NameOnly kNameOnly[] = {
    {"install", "Install", "Install or repair an agent and its ACP support on this machine", ""},
    {"prepare", "Prepare", "Prepare one agent, keeping its CLI when it already runs", ""},
    {"on", "On", "Offer this agent in the composer here", "The name you start it with: `claude`, `codex`"},
    {"off", "Off", "Stop offering this agent in the composer here. The last one on stays on", ""},
};

/// The arguments of an agents subcommand whose handler reads a parse; false for one whose handler
/// reads its words itself.
bool add_agents_args(Command& c) {
  // A reference into `c`, so the branches below may add to the command but must not replace it
  // while `n` is still being compared.
  const std::string& n = c.name;
  // These handlers read their own words (apps/cli/dispatch/agents_commands.cpp).
  for (std::string_view own : {"prepare", "accounts", "usage", "exec"})
    if (n == own) return false;
  // Opens the argument group under the record's name. Members are argument ids, not typed
  // spellings: `api_key`, not `--api-key`. They have to match the arguments added next to the
  // call.
  auto record = [&c](const char* id, std::vector<std::string> members) { c.group(ArgGroup(id, std::move(members))); };
  // The table is tried first. A match fills in the command and returns, so the chain below sees
  // only names the table does not hold.
  for (const auto& one : kNameOnly) {
    if (n != one.name) continue;
    record(one.record, {"name"});
    c.arg(agent_name(true, one.name_help));
    c.about(one.about);
    return true;
  }
  // Takes no arguments, yet still ends in true, so the caller does not add the generic ones. The
  // same goes for `new-chat`.
  if (n == "default") {
    c.about("Show this machine's saved choice or its detected default agent");
  } else if (n == "check") {
    record("Check", {"name"});
    c.arg(agent_name(false));
    c.about("Check installed agents and their ACP handshake without starting a conversation");
  } else if (n == "options") {
    record("Options", {"name", "connection", "model"});
    c.arg(agent_name());
    c.arg(text_option("connection", "connection", "ACCOUNT", kSavedAccount));
    // Because of the default, a value exists even when `--model` is not typed, whereas an omitted
    // `--connection` is simply absent.
    c.arg(text_option("model", "model", "MODEL").default_to(""));
    c.about("Read the agent's model, reasoning and permission choices without sending a prompt");
  } else if (n == "new-chat") {
    c.about(
        "What a new chat here starts on before its agent runs, as JSON: the agent, and each agent's pickers as it "
        "last offered them here");
  } else if (n == "accounts") {
    record("Accounts", {"name", "remote", "json"});
    c.arg(agent_name());
    c.arg(text_option("remote", "remote", "HOST", kRemoteHost));
    c.arg(flag_option("json", "json"));
    c.about("Each account the agent signs in to here, its own first, as its provider names it");
  } else if (n == "sign-out") {
    // The account is optional: without `--connection` the agent's own sign-in is meant, with it a
    // saved one.
    record("SignOut", {"name", "connection", "remote"});
    c.arg(agent_name());
    c.arg(text_option("connection", "connection", "ACCOUNT", "The saved account, by its ID or the account it signed in as"));
    c.arg(text_option("remote", "remote", "HOST", kRemoteHost));
    c.about(
        "Sign one account out: the agent's own, or with --connection a saved one, which is then forgotten. Its "
        "conversations stay in its directory");
  } else if (n == "usage") {
    record("Usage", {"name", "connection", "remote", "json"});
    c.arg(agent_name());
    c.arg(text_option("connection", "connection", "ACCOUNT", kSavedAccount));
    c.arg(text_option("remote", "remote", "HOST", kRemoteHost));
    c.arg(flag_option("json", "json"));
    c.about("Read provider-reported subscription limits for an agent account");
  } else if (n == "connect") {
    // Builds the widest form of the agents commands. `read_agents_command` turns these options
    // back into words, so an option added here has to be added there too, or the handler does not
    // get to see it.
    record("Connect", {"name", "connection", "remote", "api_key", "new", "json"});
    c.arg(agent_name());
    c.arg(text_option("connection", "connection", "ACCOUNT", kSavedAccount));
    c.arg(text_option("remote", "remote", "HOST", kRemoteHost));
    // With the rule on `--new` below, at most one of `--connection`, `--api-key` and `--new` can
    // be given, as each names a different account to act on. None of them is required.
    c.arg(flag_option("api_key", "api-key", "Save an API key for the machine's own account instead of signing in")
              .conflicts_with("connection"));
    c.arg(flag_option("new", "new", "Sign in one more account, beside the ones already here")
              .conflicts_with_all({"connection", "api_key"}));
    c.arg(flag_option("json", "json", "Stream connection steps as JSON without opening a browser"));
    c.about("Connect an account, API key, or configured model provider locally or over SSH");
  } else if (n == "ls") {
    record("Ls", {"json"});
    c.arg(flag_option("json", "json", "Machine-readable, which is how the desktop reads a remote box"));
    // The short description is also the first line of the long one, so it is kept in one constant.
    // It is wrapped in `std::string` below because two character pointers cannot be joined with
    // `+`.
    constexpr const char* kAbout = "Every agent Olva knows, and whether this machine offers it";
    c.about(kAbout);
    c.long_about(std::string(kAbout) +
                 "\n\nOff is a setting kept in this machine's config file as `[agents] off`; missing is a program "
                 "that is not installed here, and the row says where to get it.");
  } else if (n == "exec") {
    record("Exec", {"connection", "adapter", "cwd", "name", "args"});
    c.arg(text_option("connection", "connection", "CONNECTION"));
    c.arg(flag_option("adapter", "adapter"));
    c.arg(text_option("cwd", "cwd", "CWD").raw_path());
    c.arg(agent_name());
    // The agent's own options go after `--`: before it they are this command's.
    c.arg(Arg::positional_arg("args").value("ARGS").many());
    c.about("Run an agent's own CLI as agent support installed it here, for a sign-in over SSH");
    c.hide();
  } else {
    // Reached by `settings` and `connections`, which are in the name list but have no branch here.
    return false;
  }
  return true;
}

}  // namespace

// Registers the names in array order. Each command is built in full before it is moved into its
// parent.
Command build_agents_commands(Command cmd) {
  for (auto name : kAgents) {
    Command sub{std::string(name)};
    // False means nothing was declared for this name, so the generic arguments are added and the
    // handler gets the words to read itself.
    if (!add_agents_args(sub)) add_unbuilt_args(sub);
    cmd.subcommand(std::move(sub));
  }
  return cmd;
}

// Looks in the same array the builder loops over, so the test and the grammar cannot drift apart.
bool is_agents_subcommand(std::string_view name) { return one_of(kAgents, name); }

// Reads the subcommand as generic words, then for `sign-out` and `connect` appends the declared
// arguments in one fixed order, whatever order they were typed in. `agents connect claude --json
// --remote box` adds `claude`, `--remote=box` and `--json`.
ParseResult<Unbuilt> read_agents_command(const Matches& m) {
  auto out = read_unbuilt_subcommand(m);
  // The failure test comes first because a failed result has no path to look at. Past this line
  // the path is exactly one subcommand long, which is what the unchecked dereference of the
  // subcommand's matches relies on.
  if (!out || out->path.size() != 1 || (out->path[0] != "sign-out" && out->path[0] != "connect")) return out;
  // These handlers read the parse as words: the name, then each option given in its `--id=value` form.
  const Matches& sub = *m.subcommand_matches();
  if (auto name = sub.text("name")) out->words.push_back(*name);
  // Joining with `=` keeps option and value in one word, so a value with spaces or a leading dash
  // cannot be taken for something else. `--connection` with the value `work account` becomes the
  // single word `--connection=work account`.
  for (const char* id : {"connection", "remote"})
    if (auto v = sub.text(id)) out->words.push_back(std::string("--") + id + "=" + *v);
  // Ids and typed words differ, as in `api_key` and `--api-key`, hence the pairs. `sign-out`
  // declares none of these flags, so `contains` is asked before `flag`. A flag that cannot be read
  // counts as not given.
  for (auto [id, word] : {std::pair{"api_key", "--api-key"}, {"new", "--new"}, {"json", "--json"}})
    if (sub.contains(id) && sub.flag(id).value_or(false)) out->words.push_back(word);
  return out;
}

namespace {

// Required by default; `integrations ls` passes false so that it can list everything.
Arg integration_id(bool required = true, std::string help = {}) {
  return Arg::positional_arg("id").value("ID").require(required).about(std::move(help));
}
// Returned without rules so that each command can chain its own, such as `require()` or a
// conflict, without affecting the other users. The three helpers below work the same way.
Arg org_option() { return text_option("org", "org", "ORG"); }
Arg secrets_option() { return text_option("secrets", "secrets", "SECRETS").raw_path(); }
Arg machine_option(std::string help = {}) { return text_option("machine", "machine", "MACHINE", std::move(help)); }
Arg account_option(std::string help = {}) { return text_option("account", "account", "ACCOUNT", std::move(help)); }

/// `--org`, `--secrets` and `--machine`: an organization's vault or a secrets file, and a machine.
void add_credential_source(Command& c, bool with_account = false) {
  c.arg(org_option());
  // A secrets file stands by itself: it excludes the organization here and the machine below.
  // Organization and machine may be given together.
  c.arg(secrets_option().conflicts_with("org"));
  if (with_account) c.arg(account_option());
  c.arg(machine_option().conflicts_with("secrets"));
}

/// An agent on a machine an organization holds, or on an SSH destination.
void add_agent_place(Command& c) {
  c.arg(integration_id());
  // Organization and machine together name a place, and an SSH host names one alone, so `--remote`
  // excludes both. None is required.
  c.arg(org_option().conflicts_with("remote"));
  c.arg(machine_option().conflicts_with("remote"));
  c.arg(text_option("remote", "remote", "HOST", "An SSH destination, for a machine no organization holds"));
}

// Builds `olva integrations files`. `connections` lists what is available, and the other four work
// through one provider in one organization.
Command files_command() {
  Command files = leaf_command("files", "Browse and download files using a saved connection");
  Command connections = leaf_command("connections", "List file connections available on this machine as JSON");
  connections.arg(text_option("target", "target", "TARGET",
                              "Limit connections to the organization machine at this SSH destination"));
  files.subcommand(std::move(connections));
  // Provider and organization are mandatory for every subcommand that talks to an adapter, so
  // `root`, `site`, `ls` and `get` share this. The account stays optional.
  auto adapter_args = [](Command& c) {
    c.arg(text_option("provider", "provider", "PROVIDER").require());
    c.arg(org_option().require());
    c.arg(account_option());
  };
  Command root = leaf_command("root", "List files from an adapter's root");
  adapter_args(root);
  root.arg(text_option("next", "next", "NEXT"));
  files.subcommand(std::move(root));
  Command site = leaf_command("site", "List libraries at a site supported by the adapter");
  site.arg(Arg::positional_arg("url").value("URL").require());
  adapter_args(site);
  site.arg(text_option("next", "next", "NEXT"));
  files.subcommand(std::move(site));
  Command ls = leaf_command("ls", "List a folder from the IDs returned by a previous listing");
  adapter_args(ls);
  // Drive and folder have defaults, so `files ls` needs only a provider and an organization and
  // then starts at the folder `root`.
  ls.arg(text_option("drive", "drive", "DRIVE").default_to(""));
  ls.arg(text_option("folder", "folder", "FOLDER").default_to("root"));
  ls.arg(text_option("next", "next", "NEXT"));
  files.subcommand(std::move(ls));
  Command get = leaf_command("get", "Download one selected file. Never replaces an existing file");
  adapter_args(get);
  get.arg(text_option("drive", "drive", "DRIVE").default_to(""));
  // Unlike in `ls`, the thing to fetch has no default: both the item and the destination must be
  // named.
  get.arg(text_option("item", "item", "ITEM").require());
  get.arg(text_option("out", "out", "OUT").require().raw_path());
  files.subcommand(std::move(get));
  return files.require_subcommand_with_help();
}

// Builds `olva integrations repositories`. The namespace chosen in `add` is the handle by which
// `rm` and `update` refer to a repository later.
Command repositories_command() {
  constexpr const char* kAbout = "The repositories your own connections are read from";
  Command repos = leaf_command("repositories", kAbout);
  repos.long_about(std::string(kAbout) +
                   "\n\nSigned out they are kept on this computer. Signed in they are the organization's that keeps "
                   "your connections, the same list `olva org catalog` shows.");
  repos.subcommand(leaf_command("ls", "The repositories read, Olva's own included"));
  // Name and flake arrive as one word, and the grammar does not split it, so
  // `acme=github:acme/services` reaches the handler whole.
  repos.subcommand(leaf_command("add", "Read a repository of connection definitions",
                                 Arg::positional_arg("source").value("NAMESPACE=FLAKE").require().about(
                                     "The name it gets here and the flake to read, as acme=github:acme/services")));
  repos.subcommand(leaf_command("rm", "Stop reading a repository",
                                Arg::positional_arg("namespace").value("NAMESPACE").require()));
  // The namespace is not required, since leaving it out means all repositories; `rm` insists on
  // one.
  repos.subcommand(leaf_command("update", "Read the newest revision of a repository, or of all of them",
                                Arg::positional_arg("namespace").value("NAMESPACE")));
  return repos.require_subcommand_with_help();
}

// Builds `olva integrations connect`. Its rules cover two separate questions: how the credential
// is supplied, and where it is saved. An option added for either has to be weighed against the
// others of its kind.
Command connect_command() {
  Command c = leaf_command("connect", "Connect an account using its integration definition");
  c.group(ArgGroup("Connect", {"id", "set", "from_stdin", "existing", "org", "secrets", "recipient", "vault", "account",
                               "permission", "machine", "service"}));
  c.arg(integration_id());
  c.arg(text_option("set", "set", "NAME=VALUE", "Credential field, for token connections. Prefer --from-stdin for secrets")
            .repeatable());
  // `--set`, `--from-stdin`, `--existing` and `--permission` exclude one another pairwise across
  // the rules here and below, so at most one source is used. `--set` and `--permission` can each
  // be repeated: `--set a=1 --set b=2` is still one source.
  c.arg(flag_option("from_stdin", "from-stdin").conflicts_with_all({"set", "existing", "permission"}));
  c.arg(flag_option("existing", "existing", "Save a vault snapshot of the selected machine's existing credential file")
            .conflicts_with_all({"set", "permission"}));
  c.arg(org_option());
  // A secrets file is a destination of its own, so it excludes the organization and its vaults.
  // Recipients make sense only for such a file, which is why `--recipient` requires it.
  c.arg(secrets_option().conflicts_with_all({"org", "vault"}));
  c.arg(text_option("recipient", "recipient", "RECIPIENT").repeatable().requires_arg("secrets"));
  c.arg(text_option("vault", "vault", "VAULT", "Explicitly share through this vault; new connections are private"));
  c.arg(account_option("Reconnect a saved account by its label or connection ID").conflicts_with("service"));
  c.arg(text_option("permission", "permission", "NAME=CHOICE",
                    "Permission choice listed by integrations ls, for example gmail=read")
            .repeatable()
            .conflicts_with("set"));
  c.arg(machine_option("Connect this organization machine; native agents sign in as your Unix user there")
            .conflicts_with("secrets"));
  // Requiring a machine also rules out a secrets file: `--service x --secrets f` lacks the
  // machine, and adding one conflicts with `--secrets`.
  c.arg(text_option("service", "service", "SERVICE").requires_arg("machine"));
  return c;
}

// Builds `olva integrations run`, which takes its credential either from a saved connection, found
// by organization, account, machine or secrets file, or from one mounted for a service. The
// conflicts below keep those two apart.
Command run_subcommand() {
  Command c = leaf_command("run", "Refresh and supply access credentials to one command");
  c.group(ArgGroup("Run", {"id", "org", "secrets", "account", "machine", "credentials", "state", "command"}));
  c.arg(integration_id());
  c.arg(org_option());
  c.arg(secrets_option().conflicts_with_all({"org", "credentials"}));
  c.arg(account_option());
  c.arg(machine_option().conflicts_with_all({"secrets", "credentials"}));
  // Can also come from the environment variable, so a service need not put it on its command line.
  // Counting the rules on the options above, it excludes `--org`, `--account`, `--secrets` and
  // `--machine`.
  c.arg(text_option("credentials", "credentials", "CREDENTIALS", "The credential mounted for this service")
            .raw_path()
            .from_env("OLVA_CONNECTION_CREDENTIALS")
            .conflicts_with_all({"org", "account"}));
  // Only a mounted credential has refresh state of this kind, hence the requirement. The fallbacks
  // in the help are not set in the grammar, so an omitted option stays absent and the handler
  // works them out.
  c.arg(text_option("state", "state", "STATE",
                    "Private refresh state; defaults to OLVA_CONNECTION_STATE or the service's StateDirectory")
            .raw_path()
            .requires_arg("credentials"));
  // Taken only after `--`, as in `olva integrations run gmail -- printenv`, so that the child's
  // options are not mistaken for those of `run`.
  c.arg(Arg::positional_arg("command").value("COMMAND").after_double_dash().require().raw_path());
  return c;
}

/// The thirteen subcommands, in the order of their help.
Command integrations_subcommand(std::string_view name) {
  // Begins as a bare command. Most branches add to it, while `files`, `repositories`, `connect`
  // and `run` replace it whole, so the comparisons use the `name` parameter and not the command's
  // own. There is no fallback: a name in the array without a branch comes back with no arguments
  // and no description.
  Command c{std::string(name)};
  if (name == "verify") {
    c.arg(integration_id());
    add_credential_source(c);
    c.about("Verify saved credentials using the integration's optional provider check");
  } else if (name == "inspect") {
    add_agent_place(c);
    c.arg(flag_option("source", "source", "Read the Nix modules supplying this executable"));
    c.about("Inspect an agent's installation and sign-in on its machine").hide();
  } else if (name == "sign-out") {
    add_agent_place(c);
    c.about("Sign the machine's Unix user out of an agent; keep the app and vault snapshots").hide();
  } else if (name == "adapters") {
    c.arg(org_option());
    c.about("Show executable adapters and capabilities declared by the service index");
  } else if (name == "invoke") {
    c.arg(integration_id());
    // The only caller that also asks for an account.
    add_credential_source(c, true);
    c.about("Run one typed adapter request from stdin and return JSON");
  } else if (name == "files") {
    c = files_command();
  } else if (name == "move") {
    constexpr const char* kAbout = "Move a connection kept on this computer into your Olva account";
    c.arg(integration_id(true, "The connection, as `olva integrations ls` names it"));
    c.about(kAbout);
    c.long_about(std::string(kAbout) +
                 "\n\nWhat is connected with nobody signed in stays on this computer after you sign in, and keeps "
                 "working. Moving it makes it yours on every machine you are signed in on.");
  } else if (name == "repositories") {
    c = repositories_command();
  } else if (name == "ls") {
    // Decides between the two uses: `integrations ls` shows every integration, `integrations ls
    // gmail` shows that one in full.
    c.arg(integration_id(false, "Show this integration in full: what it is for, its choices, accounts and fields"));
    add_credential_source(c);
    c.about("Each integration and whether it is connected, or one in full");
    c.after_long_help(
        "Software: the machine's Nix configuration installs tools and runs services. Machine-wide tools are "
        "available to all its users. Installation does not sign anyone in.\n\n"
        "Accounts: an agent signs in as the Unix user shown here. People sharing that Unix login share its agent "
        "account. Other connections are saved for this machine in your personal vault unless you choose a shared "
        "vault. Background services use a separately authorized account.\n\n"
        "Configuration and Git: the organization declaration records machines, access and secret requirements. Nix "
        "files record what runs on each machine. Olva stores the project encrypted; export it to review and keep in "
        "your own Git repository, then plan and apply changes.\n\n"
        "Recovery: keep the exported project, an encrypted organization backup and your recovery phrase. Git "
        "recreates the declared setup; the backup preserves saved credentials and wrapped keys. Each vault still "
        "needs a holder's key, including personal vaults. SOPS encrypts deployed secret copies to a machine's age "
        "key. Replacement machines need new encrypted copies. Provider logins can expire and require sign-in again. "
        "Application data needs its own backup.");
  } else if (name == "connect") {
    c = connect_command();
  } else if (name == "run") {
    c = run_subcommand();
  } else if (name == "carry") {
    c.group(ArgGroup("Carry", {"org", "out"}));
    c.arg(org_option());
    // The default makes the current folder the project root, so `carry` can run without options
    // from inside the project.
    c.arg(text_option("out", "out", "OUT", "Organization project root containing the declared machine directories")
              .default_to(".")
              .raw_path());
    c.about("Seal personal credentials for the declared machines requesting them");
  } else if (name == "rm") {
    c.group(ArgGroup("Rm", {"id", "org", "secrets", "account", "machine", "service"}));
    c.arg(integration_id());
    c.arg(org_option());
    c.arg(secrets_option().conflicts_with("org"));
    // A saved account and a service's copy are two different targets, so only one can be named.
    // `--service` also needs `--machine`, which in turn excludes `--secrets`.
    c.arg(account_option().conflicts_with("service"));
    c.arg(machine_option().conflicts_with("secrets"));
    c.arg(text_option("service", "service", "SERVICE").requires_arg("machine"));
    c.about("Remove a vault copy; does not sign out on a machine or revoke provider access");
  }
  return c;
}

}  // namespace

// Adds the subcommands in array order, which is therefore the order to edit when their order
// should change.
Command build_integrations_commands(Command cmd) {
  for (auto name : kIntegrations) cmd.subcommand(integrations_subcommand(name));
  return cmd;
}

// Uses the builder's own array, so a name added there is recognized here at once.
bool is_integrations_subcommand(std::string_view name) { return one_of(kIntegrations, name); }

// Passes the generic words on unchanged, with no step like the one that rewrites options for
// agents.
ParseResult<Unbuilt> read_integrations_command(const Matches& m) { return read_unbuilt_subcommand(m); }

// Adds the five notebook subcommands to the command it is given. Their names are written out here
// and again in `is_notebook_subcommand`, so both have to change together.
Command build_notebook_commands(Command cmd) {
  Command ls = leaf_command("ls", "List this machine's notebooks, the default first");
  ls.arg(text_option("of", "of", "PATH",
                     "Say which notebook this folder belongs to: the one it is in, else the default")
             .raw_path());
  cmd.subcommand(std::move(ls));

  Command views = leaf_command("views", "List the views of a notebook: the .base files in it");
  // Without an argument the path is `.`, so `views` looks at the current folder and its handler
  // always has a path.
  views.arg(Arg::positional_arg("path").value("PATH").default_to(".").raw_path().about(
      "A folder or a view in the notebook. Outside one, the views in that folder itself"));
  cmd.subcommand(std::move(views));

  Command add = leaf_command("add",
                             "Make a folder a notebook and add it to this machine's, or change one that is. Run "
                             "again it changes only what its flags name");
  add.arg(Arg::positional_arg("path").value("PATH").require().raw_path().about("The folder, made if it is not there"));
  add.arg(text_option("task_folder", "task-folder", "FOLDER", "Where a new task lands, from its top"));
  add.arg(text_option("note_folder", "note-folder", "FOLDER", "Where a quick note lands, from its top"));
  // Two flags give three states: on, off, and neither. The third is needed because a repeated
  // `add` changes only what its flags name, so a missing flag must not read as off.
  add.arg(flag_option("remind", "remind", "Remind about its notes, from every machine that has added it")
              .conflicts_with("no_remind"));
  add.arg(flag_option("no_remind", "no-remind", "Remind about none of its notes").conflicts_with("remind"));
  // Can only set the default; there is no flag to unset it. Another notebook takes over through
  // its own `--default` or through `notebook default`.
  add.arg(flag_option("default", "default",
                      "Make it this machine's default, where a capture made outside every notebook goes"));
  cmd.subcommand(std::move(add));

  Command def = leaf_command("default", "Make one of this machine's notebooks its default");
  def.arg(Arg::positional_arg("notebook").value("NOTEBOOK").require());
  cmd.subcommand(std::move(def));

  Command rm = leaf_command("rm", "Take a notebook off this machine's list. Its folder is left as it is");
  rm.arg(Arg::positional_arg("notebook").value("NOTEBOOK").require());
  cmd.subcommand(std::move(rm));
  return cmd;
}

// Compares against literals, not a shared array. A subcommand added to the builder but not here
// would parse and yet not be recognized by this test.
bool is_notebook_subcommand(std::string_view name) {
  return name == "ls" || name == "views" || name == "add" || name == "default" || name == "rm";
}

// The folder, notebook and reminder options are not interpreted here, so the three-state rule for
// reminders has to be kept by whoever reads the record.
ParseResult<Unbuilt> read_notebook_command(const Matches& m) { return read_unbuilt_subcommand(m); }

}  // namespace olva::cli
