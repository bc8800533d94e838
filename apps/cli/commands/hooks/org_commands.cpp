// Console organization membership commands: `olva org`.
#include <array>
#include <initializer_list>

#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"

namespace olva::cli {

namespace {

/// One subcommand of `olva org`: its summary, whether the help lists it, and the subcommands of the
/// nested command groups (which then require one of them).
struct OrgSubcommand {
  // The text of a row is viewed, not owned. That works because the rows are written with string
  // literals, which live as long as the program; a row filled from a temporary std::string would
  // dangle.
  std::string_view name;
  std::string_view about;
  // Rows that leave this out are listed. A hidden row is still added to the tree by
  // build_org_commands, which only marks it with hide().
  bool hidden = false;
  // Empty means a leaf command, and build_org_commands branches on exactly that. The list is a
  // view too: its backing array lasts as long as kOrgSubcommands because the table is
  // brace-initialized in place. A row built as a temporary and copied elsewhere would be left
  // pointing at an array that is gone.
  std::initializer_list<std::string_view> nested = {};
};

// The whole tree, in the order of the help. Nested summaries are given where this command owns them;
// the groups whose adders come with their subsystems have the names only.
const std::array<OrgSubcommand, 25> kOrgSubcommands = {{
    {"ls", "Organizations you belong to"},
    {"new", "Create an organization"},
    {"init", "Write an organization's repository into an empty folder, with no account"},
    {"backup", "Write this organization's keys to a file, so it can be rebuilt later"},
    {"export", "Export the saved configuration as an editable project"},
    {"move", "Move the organization in this folder into your Olva account, secret values included"},
    {"git", "Save an organization's configuration in a git repository, and keep it there", false,
     {"status", "update", "connect", "save", "disconnect"}},
    {"catalog", "The repositories its catalog reads apps and machine templates from", false,
     {"ls", "add", "rm", "update"}},
    {"restore", "Restore an organization backup as a new organization you own", true},
    {"show", "Say what an organization declares"},
    {"plan", "What applying would do, and nothing else"},
    {"apply", "Make an organization be what it declares"},
    {"invite", "Invite somebody"},
    {"invites", "Invitations waiting for you"},
    {"join", "Join an organization you have been invited to, or ask to join your company's"},
    {"decline", "Say no to an invitation, and take it off your list", true},
    {"sso", "Your company's Microsoft or Google account: connecting an organization, and who asked to join", false,
     {"status", "connect", "disconnect", "requests", "approve", "decline"}},
    {"rename", "Rename an organization", true},
    {"rm", "Delete an organization, with its name typed by hand", true},
    {"vault", "Vaults: who can read what, and creating one only you can open", false,
     {"rename", "rm", "ls", "new", "rotate"}},
    {"ca", "SSH certificate authorities: grant access by signing, not by installing keys", true,
     {"ls", "policy", "serve", "issuer", "new", "pub", "trust", "sign"}},
    {"people", "People declared in the configuration", false, {"ls", "add", "key", "left"}},
    {"secret", "Encrypted credentials and the rules for delivering them to machines", false,
     {"ls", "generate", "set", "get", "needs", "rm"}},
    {"group", "Groups: sets of people, and what each one can read", false,
     {"ls", "new", "add", "left", "rm", "holds", "unholds", "permissions"}},
    {"service", "Service accounts for unattended automation", true, {"approve"}},
}};

// A summary is found by group and name together, because a name alone is ambiguous: `approve` is a
// subcommand of both `sso` and `service`.
struct NestedAbout {
  std::string_view group, name, about;
};
// Only the groups whose adders set no short summary need rows here: sso, vault and service. The
// other adders call about() themselves. nested_group applies these after the adder has run, and
// add_vault_args also reads them to open its long help. A row whose group or name matches nothing
// is skipped silently, so a misspelled one shows up only as a missing summary.
const NestedAbout kNestedAbouts[] = {
    {"sso", "status", "Whether an organization is connected, and your linked work account"},
    {"sso", "connect", "Connect an organization to your company's Microsoft or Google account"},
    {"sso", "disconnect", "Stop people asking to join with their work account. Nobody loses access they have"},
    {"sso", "requests", "People who asked to join, and organizations you asked to join"},
    {"sso", "approve", "Let somebody who asked join, and share the keys this device holds"},
    {"sso", "decline", "Say no to somebody who asked"},
    {"vault", "rename", "Rename a vault"},
    {"vault", "rm", "Delete a vault, when there is nothing in it, and stop declaring it"},
    {"vault", "ls", "Every vault in an organization, and whether you can open it"},
    {"vault", "new", "Create a vault nobody else can read"},
    {"vault", "rotate", "Replace a vault's key, keeping everyone who holds it now"},
    {"service", "approve", "Approve a machine that asked to become a service"},
};

/// The git subcommands: each names its organization, which has no default here.
bool add_git_args(Command& c) {
  // A reference into the command, not a copy, so it stays valid only while `c` does and follows
  // any change to c.name.
  const std::string& n = c.name;
  // Only the placeholder varies between the subcommands; the id is "org" throughout, so whoever
  // reads the matches looks up one id whichever subcommand ran.
  auto org = [&](const char* value) { c.arg(Arg::positional_arg("org").value(value).require()); };
  if (n == "status") {
    c.about("Where it is saved, and how the repository stands against Olva now");
    org("ORG");
  } else if (n == "update") {
    c.about("Take in what was changed in its repository since Olva last saved there, when nothing changed in Olva "
            "since. Nothing is deployed");
    org("ORG");
  } else if (n == "connect") {
    // The summary is kept in one constant because it is used twice, as the short help and as the
    // first paragraph of the long one. The long helps in this tree all open with their summary
    // this way, so the two must be changed together wherever they are written out separately.
    constexpr const char* kConnect =
        "Keep it in a repository, making a private one if GitHub has none by that name. Files already there stay, "
        "as its configuration, when a flake.nix is at the root";
    c.about(kConnect);
    c.long_about(std::string(kConnect) +
                 "\n\nGiven only a repository's address, says who making an organization of what it holds would let "
                 "in, and with --import makes it one, named as its organization.toml names it.");
    // The placeholder widens to allow an address, but the id is still "org". Code that reads it
    // has to tell an organization from a repository address by the value itself.
    org("ORG|ADDRESS");
    // Optional, as there is no require(). Being the second positional, it can only be given after
    // the organization or address.
    c.arg(Arg::positional_arg("repository").value("REPOSITORY").about(
        "owner/name on GitHub, or an address; otherwise one named after the organization"));
    c.arg(flag_option("import", "import",
                      "When the repository already holds another organization, use what it holds here, replacing "
                      "this organization's configuration"));
  } else if (n == "save") {
    c.about("Save what changed in Olva since the last save to its repository, as one commit");
    org("ORG");
    c.arg(flag_option("replace", "replace", "Write over what somebody changed there since the last save"));
  } else if (n == "disconnect") {
    c.about("Stop saving it. The repository stays as it is");
    org("ORG");
  } else {
    // False tells nested_subcommand that this adder does not know the name, and add_unbuilt_args
    // is then used instead. Nothing has been added to the command at this point, so the fallback
    // starts from a bare one.
    return false;
  }
  return true;
}

/// The catalog subcommands: the positional first, then `--org`, which defaults to the folder's organization.
bool add_catalog_args(Command& c) {
  const std::string& n = c.name;
  // Shared by `rm`, where the namespace is required, and `update`, where leaving it out means all
  // the repositories.
  constexpr const char* kNamespace = "The repository, by the namespace `ls` shows";
  if (n == "ls") {
    c.about("The repositories it reads, Olva's own included, and the revision its machines build from");
  } else if (n == "add") {
    constexpr const char* kAdd = "Read a repository of services and machine templates";
    c.about(kAdd);
    c.long_about(std::string(kAdd) +
                 "\n\nA repository lists what it offers in catalog.json: its flake sets `index.services`, and `nix "
                 "eval --json .#index > catalog.json` generates the file, committed beside the flake. Its apps "
                 "install on every machine of the organization. The namespace `olva` replaces Olva's own "
                 "repository. Adding a namespace again moves it, and a flake that names a revision, as "
                 "github:acme/services/COMMIT, pins it there.");
    // One positional carries both halves, for example `acme=github:acme/services`. The grammar
    // keeps it as a single value under "source"; splitting it at the equals sign is left to the
    // code that reads it.
    c.arg(Arg::positional_arg("source").value("NAMESPACE=FLAKE").require().about(
        "The prefix its entries get in the catalog, as in olva/nextcloud, and the flake to read"));
  } else if (n == "rm") {
    c.about("Stop reading a repository");
    c.arg(Arg::positional_arg("namespace").value("NAMESPACE").require().about(kNamespace));
  } else if (n == "update") {
    c.about("Read the newest revision of a repository, or of all of them, and build from it");
    // Left without require() on purpose: with no namespace the command covers all of the
    // repositories, which `rm` must not do by omission.
    c.arg(Arg::positional_arg("namespace").value("NAMESPACE").about(kNamespace));
  } else {
    return false;
  }
  // Reached only for the four known names, since any other has already returned. An ArgGroup lists
  // argument ids, so "org" here has to match the first argument of the text_option that follows.
  c.group(ArgGroup("At", {"org"}));
  c.arg(text_option("org", "org", "ORG",
                    "An organization in your account, by id or slug. Without it, the organization whose folder this "
                    "is run in"));
  // Added after the shared option and left out of the "At" group, which holds only what the four
  // subcommands have in common.
  if (n == "ls") c.arg(flag_option("json", "json"));
  return true;
}

/// The secret subcommands: the organization first, then the record's name.
bool add_secret_args(Command& c) {
  const std::string& n = c.name;
  // Used where the help offers `.` for the current folder: `ls`, `set`, `needs` and `rm`.
  // `generate` and `get` pass a text that mentions only an id or slug, so the difference between
  // the branches is deliberate wording to keep when editing.
  constexpr const char* kOrgOrFolder = "Organization id or slug, or `.` for the organization folder this is run in";
  constexpr const char* kVault = "The keyring to store it under. Defaults to the only one you can open";
  auto org = [&](const char* help) { c.arg(Arg::positional_arg("org").value("ORG").require().about(help)); };
  // Required unless the caller says otherwise; `set` is the one that passes false.
  auto name = [&](const char* help, bool required = true) {
    c.arg(Arg::positional_arg("name").value("NAME").require(required).about(help));
  };
  // The ids that go into the argument group at the end. Each branch that adds arguments fills this
  // by hand, so a new argument has to be added in both places. These are ids, not flag spellings:
  // `--tag` is listed as "tags".
  std::vector<std::string> members;
  if (n == "ls") {
    c.about("Secrets you can read in an organization");
    org(kOrgOrFolder);
    members = {"org"};
  } else if (n == "generate") {
    c.about("Generate an ssh key and store it, sealed, in a vault");
    org("Organization id or slug");
    name("A name for the record");
    c.arg(text_option("vault", "vault", "VAULT", kVault));
    c.arg(text_option("comment", "comment", "COMMENT", "The comment on the public key"));
    members = {"org", "name", "vault", "comment"};
  } else if (n == "set") {
    constexpr const char* kSet = "Supply the value of a secret the declaration says should exist";
    c.about(kSet);
    c.long_about(std::string(kSet) +
                 "\n\nThe other half of `olva org secret needs`, which says a secret should be there and deliberately "
                 "never carries its value. A token, a password, a key somebody was handed: anything that is bytes "
                 "rather than configuration. Read from the terminal without echoing, or from a file for things that "
                 "do not fit on one line.\n\nSealed to the vault before it leaves this machine, so the server stores "
                 "ciphertext and `olva machine export-secrets` renders it onto the machines that were declared to "
                 "reach it.\n\nWithout a name it asks for every declared secret that has no value yet, one at a "
                 "time.");
    org(kOrgOrFolder);
    // Optional because running without a name walks through all the declared secrets that have no
    // value yet. `--from` and `--vault` describe one record, so both require the name: `set acme
    // token --from token.txt` is complete, while `set acme --from token.txt` does not say which
    // secret the file is for.
    name("The record name. The same name the declaration uses", false);
    c.arg(text_option("from", "from", "FILE", "Read the value from a file instead of asking. `-` is stdin")
              .requires_arg("name"));
    c.arg(text_option("vault", "vault", "VAULT", kVault).requires_arg("name"));
    members = {"org", "name", "from", "vault"};
  } else if (n == "get") {
    c.about("Print a stored key's public half, ready for authorized_keys");
    org("Organization id or slug");
    name("The record name");
    // The public half is the default, so the private key is printed only when it is asked for
    // explicitly.
    c.arg(flag_option("private", "private", "Print the private half instead. Goes to stdout, so redirect it"));
    members = {"org", "name", "private"};
  } else if (n == "needs") {
    c.about("Declare that a secret should reach some people");
    org(kOrgOrFolder);
    name("The record's name in the vault. Not its value");
    // The two constraints together mean exactly one of `--vault` and `--mint`. With neither,
    // required_unless_given rejects the command; with both, conflicts_with does. Dropping the
    // first would allow a declaration with no source for its value, and dropping the second would
    // allow one with two.
    c.arg(text_option("vault", "vault", "VAULT",
                      "Which vault holds it. None does for `--mint`, whose value is made at deploy")
              .required_unless_given("mint")
              .conflicts_with("mint"));
    // Not required by the parser, unlike `--path` below, so a command line without any group still
    // parses.
    c.arg(text_option("access", "access", "GROUP", "A group whose members should have it. Repeatable").repeatable());
    c.arg(text_option("path", "path", "PATH", "Absolute path it is written to on every machine those groups reach")
              .require());
    c.arg(text_option("purpose", "purpose", "TEXT", "What it is for, in a sentence, for whoever goes and finds it"));
    c.arg(text_option("url", "url", "URL", "Where the value is obtained, when that is a page somebody visits"));
    // The "Defaults to root" is help text only. There is no default_to here, so an absent
    // `--owner` stays absent in the matches, and the code that reads them can tell it from
    // `--owner root`.
    c.arg(text_option("owner", "owner", "USER", "The unix account that reads the file. Defaults to root")
              .long_about("The unix account that reads the file. Defaults to root\n\nName the service's own user when "
                          "the service opens its own credential file, which is most of them: root and mode 0400 is "
                          "right only for a secret systemd hands over through `LoadCredential`."));
    c.arg(text_option("restart", "restart", "UNIT", "A unit to restart when this value changes. Repeatable")
              .long_about("A unit to restart when this value changes. Repeatable\n\nWithout it a rotated credential "
                          "lands on the machine and the process holding the old one keeps holding it.")
              .repeatable());
    // Which companion option is needed depends on the value: `--tag` with `tailscale`, `--repo`
    // with `github`. That pairing is stated in the help and not as a constraint in this chain,
    // which limits only the value itself to the two choices.
    c.arg(text_option("mint", "mint", "INTEGRATION",
                      "Make the value per machine at deploy instead of sealing one for all of them")
              .long_about("Make the value per machine at deploy instead of sealing one for all of them\n\n`tailscale` "
                          "mints an auth key that puts one box on the tailnet, and needs `--tag`. `github` mints a "
                          "read-only deploy key for one repository, and needs `--repo`. Both are minted from a "
                          "credential in your PERSONAL keyring, which is why no machine ever holds it and why `olva "
                          "org secret set` has nothing to do here.")
              .choices({"tailscale", "github"}));
    // The id is plural and the flag singular, since each use of `--tag` adds one value to the list
    // stored under "tags". Lookups and the group below use the id.
    c.arg(text_option("tags", "tag", "TAG",
                      "A tailnet tag the machine joins with. Repeatable, and required by `--mint tailscale`")
              .long_about("A tailnet tag the machine joins with. Repeatable, and required by `--mint tailscale`\n\n"
                          "Tailscale's rule, not ours: a key minted by an OAuth client has no user to belong to, so "
                          "it must be tagged. The tag also has to exist in your tailnet's policy file.")
              .repeatable());
    c.arg(text_option("repo", "repo", "OWNER/REPO",
                      "The repository a deploy key opens, as `owner/repo`. Required by `--mint github`"));
    members = {"org", "name", "vault", "access", "path", "purpose", "url", "owner", "restart", "mint", "tags", "repo"};
  } else if (n == "rm") {
    c.about("Remove a secret: stop declaring it and delete its stored value");
    org(kOrgOrFolder);
    c.arg(Arg::positional_arg("name").value("NAME").require());
    // Optional to the parser, where the `--confirm` of `olva org rm` is required.
    c.arg(text_option("confirm", "confirm", "CONFIRM", "Its name, typed again: the value cannot be recovered"));
    members = {"org", "name", "confirm"};
  } else {
    return false;
  }
  // The group is named after the subcommand with its first letter raised, so "needs" becomes
  // "Needs": 'n' is 110, less 97 for 'a' plus 65 for 'A' gives 78, which is 'N'. The arithmetic
  // holds only for a lowercase ASCII first letter, and the string is never empty because an
  // unknown name has already returned. A copy is changed, as `n` refers to the command's own name.
  std::string record = n;
  record[0] = static_cast<char>(record[0] - 'a' + 'A');
  c.group(ArgGroup(record, std::move(members)));
  return true;
}

/// The certificate authority subcommands; `serve` is the only one not naming an organization.
bool add_ca_args(Command& c) {
  const std::string& n = c.name;
  // The default text serves `ls`, `new`, `pub`, `trust` and `sign`; `policy` and `issuer` pass
  // their own.
  auto org = [&](const char* help = "Organization id or slug") {
    c.arg(Arg::positional_arg("org").value("ORG").require().about(help));
  };
  auto name = [&](const char* help) { c.arg(Arg::positional_arg("name").value("NAME").require().about(help)); };
  // Starts with the commonest pair. `policy` and `pub` keep it as it is, `issuer`, `new` and
  // `trust` append one id to it, and `ls`, `serve` and `sign` replace it because they take no
  // authority name.
  std::vector<std::string> members = {"org", "name"};
  // Spelled out in each branch here, where add_secret_args derives it from the subcommand's name.
  // A new branch that forgets it would register a group with an empty name.
  std::string record;
  if (n == "ls") {
    c.about("List configured issuers and certificate authorities whose keys you can open");
    org();
    members = {"org"};
    record = "Ls";
  } else if (n == "policy") {
    c.about("Print the issuer policy for review and deployment, suitable for builtins.toJSON in Nix");
    org("");
    name("");
    record = "Policy";
  } else if (n == "serve") {
    c.about("Run a group's SSH certificate issuer with a previously reviewed policy");
    c.arg(text_option("policy", "policy", "POLICY").raw_path().require());
    // The default is a loopback address, so without `--listen` the issuer can be reached only from
    // the machine it runs on. This is a real parser default: the matches hold a value even when
    // the flag is not given.
    c.arg(text_option("listen", "listen", "LISTEN")
              .default_to("127.0.0.1:8789")
              .checked_by(grammar::check_socket_address, "SocketAddr"));
    // The certificate and the key require each other, so the two are given together or not at all.
    // Removing either requires_arg would let half a pair through. The ids use an underscore where
    // the flags use a hyphen, and constraints refer to the ids.
    c.arg(text_option("tls_cert", "tls-cert", "TLS_CERT", "Serve pinned HTTPS directly, without a reverse proxy")
              .raw_path()
              .requires_arg("tls_key"));
    c.arg(text_option("tls_key", "tls-key", "TLS_KEY").raw_path().requires_arg("tls_cert"));
    // Replaces the starting pair entirely, because `serve` adds neither "org" nor "name" and the
    // group would otherwise list ids that this command does not have.
    members = {"policy", "listen", "tls_cert", "tls_key"};
    record = "Serve";
  } else if (n == "issuer") {
    c.about("Declare the issuer endpoint and pin this authority's public key");
    org("");
    name("");
    c.arg(text_option("url", "url", "URL").require());
    members.push_back("url");
    record = "Issuer";
  } else if (n == "new") {
    constexpr const char* kNew = "Declare a certificate authority, and apply it";
    c.about(kNew);
    c.long_about(std::string(kNew) +
                 "\n\nAmends the declaration and then applies it, like every other change to an organization, so the "
                 "authority is one `plan` knows about and `org export` can describe. The signing key is generated by "
                 "apply and sealed into the vault.\n\n`org ca pub` prints the public half, which is what goes on "
                 "machines. That half is not a secret: it belongs in git, in a nix module, anywhere convenient.");
    org();
    name("A name for the record");
    c.arg(text_option("vault", "vault", "VAULT", "The keyring to store it under. Defaults to the only one you can open"));
    members.push_back("vault");
    record = "New";
  } else if (n == "pub") {
    c.about("Print an authority's public half, for TrustedUserCAKeys");
    org();
    name("The record name");
    record = "Pub";
  } else if (n == "trust") {
    constexpr const char* kTrust = "Print the authorized_keys line that makes ONE account trust this authority";
    c.about(kTrust);
    c.long_about(std::string(kTrust) +
                 "\n\nFor a machine you do not have root on: a normal user account inside somebody else's estate. "
                 "Append the line to your own ~/.ssh/authorized_keys and that account accepts olva certificates. No "
                 "root, no sudo, nothing to ask IT for.");
    org();
    name("The authority's record name");
    // Required and repeatable together mean one or more: `--principal olva:server:alice
    // --principal olva:server:bob` gives two values under the id "principals".
    c.arg(text_option("principals", "principal", "PRINCIPALS",
                      "Machine-qualified principal, for example olva:server:alice. Repeatable")
              .require()
              .repeatable());
    members.push_back("principals");
    record = "Trust";
  } else if (n == "sign") {
    constexpr const char* kSign = "Request a machine login certificate from its declared issuer";
    c.about(kSign);
    c.long_about(std::string(kSign) +
                 "\n\nWrites `<key>-cert.pub` next to the key, which is where OpenSSH looks without being told. After "
                 "this, plain `ssh` works and olva is out of the connection path entirely.");
    org();
    // `sign` is aimed at a machine and not at an authority, so the second positional has its own
    // id, "machine", in place of "name".
    c.arg(Arg::positional_arg("machine").value("MACHINE").require().about("The declared machine to reach"));
    // The default path is named in the help but not set with default_to, so the parser reports no
    // value when the flag is missing and the choice is made by the code that reads it.
    c.arg(text_option("key", "key", "KEY", "The public key to sign. Defaults to ~/.ssh/id_ed25519.pub").raw_path());
    members = {"org", "machine", "key"};
    record = "Sign";
  } else {
    return false;
  }
  c.group(ArgGroup(record, std::move(members)));
  return true;
}

/// The vault subcommands: every argument positional and required.
bool add_vault_args(Command& c) {
  const std::string& n = c.name;
  // Positionals are filled in the order they are added, so the order of these calls is the order
  // of words on the command line.
  auto positional = [&](const char* id, const char* value, const char* help) {
    c.arg(Arg::positional_arg(id).value(value).require().about(help));
  };
  constexpr const char* kListed = "The vault, by the name a listing prints";
  // The body of the long help. It is joined to its summary after the branches, because the
  // summaries of this group live in kNestedAbouts.
  std::string more;
  // Added before the branches since all five subcommands begin with it. For `rename` that gives
  // the order organization, current name, new name.
  positional("org", "ORG", "Organization id or slug");
  if (n == "rename") {
    positional("name", "NAME", kListed);
    positional("new_name", "NEW_NAME", "What to call it now");
    more = "The name is sealed under the vault's own key, so renaming needs to be able to open it: an admin who was "
           "never given the key cannot rename it, for the same reason they cannot read it. Nothing else changes -- no "
           "rotation, no re-wrapping, and nobody loses access.";
  } else if (n == "rm") {
    positional("name", "NAME", kListed);
    more = "Refused while it still holds secrets, and that refusal is the point: deleting destroys the only wraps of "
           "its key, so anything inside becomes ciphertext nobody can ever open. Empty it first, and then this is "
           "safe by construction.";
  } else if (n == "ls") {
    more = "The one screen that answers \"who can read this\". A locked row is not a permission you could be given "
           "by an admin pressing a button: it is a keyring nobody has wrapped to you, and the only way in is "
           "somebody who holds it granting it.";
  } else if (n == "new") {
    positional("name", "NAME", "What to call it");
    more = "Wrapped to you and to nobody else. Not even an admin can open it, and not because a setting says so: "
           "adding them later needs the seed, and the seed is here. That is the property that makes one infiltrated "
           "department not become all of them.";
  } else if (n == "rotate") {
    positional("name", "NAME", "The vault, by name");
    more = "Level two of a removal, and until now nothing could perform it: `olva org people left` has always "
           "printed \"rotate these keyrings\" and there was no command that did. A leaver who synced the old seed "
           "keeps it forever until this runs.\n\nEvery current holder is re-wrapped and every record is re-keyed, so "
           "nobody who should still have access loses it.";
  } else {
    return false;
  }
  // Finds this subcommand's summary so the long help can open with it: for `rename` the result is
  // "Rename a vault", a blank line, then the text above. The short summary is set later, by
  // nested_group. If the table has no row for the name, no long help is set and `more` is dropped
  // without an error.
  for (const auto& a : kNestedAbouts)
    if (a.group == "vault" && a.name == n) c.long_about(std::string(a.about) + "\n\n" + more);
  return true;
}

/// The people subcommands: the organization first, then the person.
bool add_people_args(Command& c) {
  const std::string& n = c.name;
  // Checked first because the organization is added for all four, and a name that is refused
  // should leave the command untouched for add_unbuilt_args. The last branch below is a plain else
  // standing for `left`, so a name added to this check without a branch of its own would get the
  // help and arguments of `left`.
  if (n != "ls" && n != "add" && n != "key" && n != "left") return false;
  c.arg(Arg::positional_arg("org").value("ORG").require().about("Organization id or slug"));
  if (n == "ls") {
    c.about("Current organization members and their access");
  } else if (n == "add") {
    c.about("Write somebody down");
    c.arg(Arg::positional_arg("id").value("ID").require().about(
        "Their handle here, and their Linux username on every machine"));
    c.arg(text_option("email", "email", "EMAIL").require());
    c.arg(text_option("name", "name", "NAME").default_to(""));
  } else if (n == "key") {
    constexpr const char* kKey = "Let somebody in with their own SSH key, which works without Olva";
    c.about(kKey);
    c.long_about(std::string(kKey) +
                 "\n\nThe key goes on every login they have on the machines Olva builds, beside the certificates Olva "
                 "signs, with each machine's next deploy.");
    // Optional here, where it means the caller, and required in `left`. The same id serves both,
    // so code shared between them has to allow for it being absent.
    c.arg(Arg::positional_arg("who").value("WHO").about("Their handle or address. Defaults to you"));
    c.arg(text_option("from", "from", "FILE",
                      "A public key file, or `-` for stdin. Defaults to this computer's key, the one certificates are "
                      "signed for"));
    // A flag on the same command and not a subcommand of its own, so adding and removing a key
    // take the same person and the same `--from` source.
    c.arg(flag_option("remove", "remove", "Take the key away instead"));
  } else {
    constexpr const char* kLeft = "Record that somebody has left";
    c.about(kLeft);
    c.long_about(std::string(kLeft) +
                 "\n\nSets them inactive rather than deleting them, so the history of what they could reach survives "
                 "them. They drop out of every group's effective membership and lose their login on every machine at "
                 "once, which is one edit rather than one per box. Takes their access away NOW, and writes it down. "
                 "Not one or the other, and not a flag: a revocation that waits for somebody to remember to apply is "
                 "a person who still holds the key, and a declaration that says otherwise is the tree lying in the "
                 "direction that costs you something. Giving access can wait for `apply`; taking it away cannot.");
    // Required with no fallback to the caller, unlike `key`: leaving it out is an error and never
    // removes the person typing.
    c.arg(Arg::positional_arg("who").value("WHO").require().about("Their handle, or their address").long_about(
        "Their handle, or their address\n\nEither, the way an organization is named by id or slug. The declaration "
        "knows people by handle and every listing of members shows addresses, so insisting on one would mean "
        "looking the other up first."));
  }
  return true;
}

/// The group subcommands: all positional, the organization first and the group second.
bool add_group_args(Command& c) {
  const std::string& n = c.name;
  // The names are matched twice in this function, first for the texts and then for the arguments.
  // A new subcommand needs a branch in both chains: without the first it is reported as unknown,
  // and without the second it gets its help but only the organization as argument, which is right
  // for `ls` alone.
  struct Texts {
    const char* about;
    const char* more;  // the long help after the summary, or null
  };
  // Starts with both pointers null. Each branch that does not return sets `about`, so it is
  // non-null by the time it is used.
  Texts t{};
  if (n == "ls") {
    t = {"Every group here, and who is in it", nullptr};
  } else if (n == "new") {
    t = {"Make a group", nullptr};
  } else if (n == "add") {
    t = {"Put somebody in a group",
         "One wrap, and they reach everything the group holds. That is the difference from granting a vault "
         "directly: taking them out of the group takes all of it away at once."};
  } else if (n == "left") {
    t = {"Somebody left a group: take them out of it",
         "Deletes the wrap NOW and writes it down, both, always. It tells you whether the keyring should also be "
         "rotated, because deleting a wrap ends future access and cannot reach a copy somebody already decrypted."};
  } else if (n == "rm") {
    t = {"Delete a group",
         "The answer to being its last member: emptying a group is refused, because a keyring with no holders is "
         "unopenable forever, but deleting one is fine because it stops existing.\n\nRefused while it is the only "
         "holder of a vault, which would move the problem rather than solve it. Give that vault to somebody else "
         "first."};
  } else if (n == "holds") {
    t = {"Give a group a vault to hold", nullptr};
  } else if (n == "unholds") {
    t = {"Take a vault away from a group",
         "Performs immediately and then writes the file, the same order as `group left` and for the same reason: a "
         "revocation waiting for somebody to run apply is a hole."};
  } else if (n == "permissions") {
    t = {"Set what a group's members may do",
         "Authority attaches to a group, so an organization is not stuck with two roles. A group with "
         "`remove_member` can run departures and still read nothing: a permission grants no keys, and there is no "
         "way to write one that does.\n\nOn the group rather than on the vault, because that is where it lives. "
         "`holds` says what a group can DECRYPT and this says what it can DO, and having the second hang off the "
         "vault subcommand made it read as a property of the thing being opened.\n\nThe list replaces whatever was "
         "there. `--none` is how you say it should confer nothing: leaving the list empty means this declaration "
         "does not manage the group's authority at all, and apply leaves it exactly as it found it. That difference "
         "is what stops somebody writing down the admins group and silently stripping the keyring every permission "
         "hangs off."};
  } else {
    return false;
  }
  c.about(t.about);
  // The test is needed because appending a null `const char*` to a std::string is undefined
  // behavior. Groups such as `ls`, `new` and `holds` have no further text and keep the short
  // summary only.
  if (t.more) c.long_about(std::string(t.about) + "\n\n" + t.more);
  auto positional = [&](const char* id, const char* value, const char* help) {
    c.arg(Arg::positional_arg(id).value(value).require().about(help));
  };
  constexpr const char* kByName = "The group, by name";
  // Must come before the branches so that the organization is the first word for all eight
  // subcommands, with the group or its new name second.
  positional("org", "ORG", "Organization id or slug");
  if (n == "new") {
    // Stored under "name", where the subcommands acting on an existing group use "group".
    positional("name", "NAME", "What to call it: \"Platform\", \"Security\"");
  } else if (n == "add") {
    positional("group", "GROUP", kByName);
    // The id is "email" although a handle is accepted too; `left` takes the same two forms under
    // "id". Code reading either must not assume an address from the id.
    positional("email", "EMAIL", "Their address, or their handle once they are declared");
  } else if (n == "left") {
    positional("group", "GROUP", "");
    positional("id", "ID", "Their handle, or their address");
  } else if (n == "rm") {
    positional("group", "GROUP", "");
  } else if (n == "holds" || n == "unholds") {
    // The two commands mirror each other and differ only in the wording of the vault's help, so
    // they share one branch.
    positional("group", "GROUP", kByName);
    positional("vault", "VAULT", n == "holds" ? "The vault it should hold, by name"
                                              : "The vault it should stop holding, by name");
  } else if (n == "permissions") {
    positional("group", "GROUP", kByName);
    // Takes the rest of the words as a list, so it has to stay the last positional: `permissions
    // acme platform invite remove_member` yields two values here. Words outside the choices are
    // refused. It is not required, because giving nothing has a meaning of its own, apart from
    // giving a list and from `--none`. The conflict with "none" is declared on both arguments,
    // which keeps an explicit list and an explicit nothing from being combined.
    c.arg(Arg::positional_arg("permissions")
              .value("PERMISSIONS")
              .many()
              .about("What its members may do")
              .choices({"edit_declaration", "apply_declaration", "manage_permissions", "invite", "remove_member",
                        "create_keyring", "rotate_keyring", "issue_token"})
              .conflicts_with("none"));
    c.arg(flag_option("none", "none", "Declare that it should confer nothing, as opposed to saying nothing about it")
              .conflicts_with("permissions"));
  }
  return true;
}

/// The company sign-in subcommands: positionals only, none with a help of its own.
bool add_sso_args(Command& c) {
  const std::string& n = c.name;
  // True with nothing added means the command is known and takes no arguments. Returning false
  // would hand it to add_unbuilt_args instead. It comes ahead of the shared positional because
  // requests are not tied to one organization.
  if (n == "requests") return true;
  // Names are settled before anything is added, as in add_people_args. `status` and `disconnect`
  // have no branch further down, because the organization is their only argument.
  if (n != "status" && n != "connect" && n != "disconnect" && n != "approve" && n != "decline") return false;
  c.arg(Arg::positional_arg("org").value("ORG").require());
  if (n == "connect") {
    // The first line is the same text as this subcommand's row in kNestedAbouts, written out by
    // hand. Change one and the other has to follow, or the short and long help will differ.
    c.long_about("Connect an organization to your company's Microsoft or Google account\n\nYou sign in with your work "
                 "account, and the company you sign in to is the one connected. It is written into the "
                 "organization's configuration as [sso].");
    c.arg(Arg::positional_arg("provider").value("PROVIDER").require().choices({"microsoft", "google"}));
  } else if (n == "approve" || n == "decline") {
    c.arg(Arg::positional_arg("email").value("EMAIL").require());
  }
  return true;
}

/// `service approve`: the code a machine printed, and what it may hold.
bool add_service_args(Command& c) {
  // The group has a single subcommand, so one test replaces the chain of names used by the other
  // adders.
  if (c.name != "approve") return false;
  c.long_about("Approve a machine that asked to become a service\n\nThe machine ran `olva account login --service "
               "<name>` and printed a code. This reads what that code refers to, wraps the keyrings you name to the "
               "key that machine generated, and lets it collect a credential.\n\nThe wraps are built here, from "
               "seeds this client holds, which is why approving cannot be done by the server or by anybody who "
               "merely knows the code: you cannot give away what you cannot open.");
  // The organization comes first and the code second, following the order used by the other groups
  // that take an organization as a positional.
  c.arg(Arg::positional_arg("org").value("ORG").require().about("Organization id or slug"));
  c.arg(Arg::positional_arg("code").value("CODE").require().about("The code the machine printed"));
  // The flag is `--hold` but the value is stored under "vault", and it may be the name of a group.
  // A lookup by "hold" would not find it.
  c.arg(text_option("vault", "hold", "VAULT-OR-GROUP", "A vault to read, or a group to be in. Repeat for several")
            .long_about("A vault to read, or a group to be in. Repeat for several\n\nOne flag, because underneath "
                        "they are one thing: a keyring, granted by wrapping its seed. Naming a vault gives the "
                        "service something to read; naming a group puts it in the group and hands it that group's "
                        "permissions, on exactly the same terms as a person. `olva org vault ls` lists both and says "
                        "which is which.")
            .repeatable());
  return true;
}

/// One nested subcommand, with its arguments where this tree declares them.
Command nested_subcommand(std::string_view group, std::string_view name) {
  Command c{std::string(name)};
  // The group is tested before its adder is called, so at most one adder touches the command. That
  // matters because subcommand names repeat: `ls` belongs to six groups, and asking the wrong
  // adder would attach another group's arguments. A new group needs its own line here as well as a
  // row in kOrgSubcommands.
  bool declared = (group == "git" && add_git_args(c)) || (group == "catalog" && add_catalog_args(c)) ||
                  (group == "secret" && add_secret_args(c)) || (group == "ca" && add_ca_args(c)) ||
                  (group == "vault" && add_vault_args(c)) ||
                  (group == "people" && add_people_args(c)) ||
                  (group == "group" && add_group_args(c)) || (group == "sso" && add_sso_args(c)) ||
                  (group == "service" && add_service_args(c));
  // All the nested names in kOrgSubcommands are matched by an adder, so this catches a name put in
  // the table before its arguments are written.
  if (!declared) add_unbuilt_args(c);
  return c;
}

// Builds a group and its subcommands in table order. The adder runs first and the summary from
// kNestedAbouts is applied second, so where both exist the table's text is the one that stays. The
// group's own summary and its hidden mark are set by the caller.
Command nested_group(const OrgSubcommand& s) {
  Command group{std::string(s.name)};
  for (auto name : s.nested) {
    group.subcommand(nested_subcommand(s.name, name));
    // back() is the subcommand added on the line above, so this lookup has to stay directly after
    // that call and before the next one is added. Groups without rows in the table pass through
    // unchanged and keep the summary their adder gave.
    for (const auto& a : kNestedAbouts)
      if (a.group == s.name && a.name == name) group.subcommands.back().about(std::string(a.about));
  }
  group.require_subcommand_with_help();
  return group;
}

// Built as a separate command because it has a long help of its own. The short summary is not set
// here; build_org_commands adds it from kOrgSubcommands, and the first line of the long text must
// match that row.
Command new_command() {
  Command c("new");
  c.long_about(
      "Create an organization\n\nThe keyrings and their first wraps are built here, on this machine, so the "
      "server receives an organization it cannot open from the moment it exists.");
  c.arg(Arg::positional_arg("name").value("NAME").require().about(
      "Organization name. Its short name for URLs is generated automatically"));
  // Optional, and limited to the two providers that `join` and `sso connect` accept. The three
  // lists are written separately, so supporting another provider means changing all of them.
  c.arg(text_option("sso", "sso", "SSO",
                    "Sign in with your company's Microsoft or Google account first, and connect the organization "
                    "to it, so colleagues can ask to join with theirs")
            .choices({"microsoft", "google"}));
  c.group(ArgGroup("New", {"name", "sso"}));
  return c;
}

// Taken by value so it can be moved into the argument. `apply` passes a text of its own and
// `export` an empty one; the other callers use the default.
Arg org_positional(std::string help = "Organization id or slug") {
  return Arg::positional_arg("org").value("ORG").require().about(std::move(help));
}

/// The leaf commands whose arguments this tree declares; false for one it leaves taking any words.
bool add_leaf_args(Command& c) {
  // Refers to the name inside `c`, which matters for `move` below, where the whole command is
  // replaced.
  const std::string& n = c.name;
  if (n == "init") {
    c.arg(Arg::positional_arg("name").value("NAME").require().about("Organization name"));
    // Here the default is given to the parser as well as told in the help, so the matches always
    // hold a folder for `init`. The `--into` of `export` has no default and can be absent.
    c.arg(text_option("into", "into", "DIR", "The empty folder to write it into. Defaults to the current directory")
              .default_to(".")
              .raw_path());
    // No default_to, because the name "main" applies only when `--host` is given, which a fixed
    // default could not express. An absent value has to stay visible to the code that decides.
    c.arg(text_option("machine", "machine", "MACHINE", "Name for its machine. With --host and no name, it is called main"));
    c.arg(text_option("template", "template", "TEMPLATE", "Machine template").default_to("olva/base"));
    c.arg(text_option("host", "host", "USER@HOST", "The SSH destination of a machine that is already running"));
    // The dependency runs one way: a fingerprint without a host has nothing to describe and is
    // refused, while `--host` alone is accepted.
    c.arg(text_option("host_key", "host-key", "FINGERPRINT", "Its host key's fingerprint, as it was read out of band")
              .requires_arg("host"));
  } else if (n == "backup") {
    c.arg(org_positional());
    c.arg(text_option("out", "out", "FILE", "Where to write it. Defaults to organization.state.json here"));
  } else if (n == "export") {
    c.arg(org_positional({}));
    c.arg(text_option("into", "into", "DIR").raw_path());
  } else if (n == "move") {
    // review_args takes the command by move and returns it, so it must be assigned back or the
    // arguments are lost. `n` refers to the name inside `c` across this assignment; the comparison
    // is already decided here and nothing reads it afterwards.
    c = review_args(std::move(c));
  } else if (n == "restore") {
    c.arg(Arg::positional_arg("slug").value("SLUG").require().about("The slug for the rebuilt organization"));
    c.arg(text_option("from", "from", "FILE", "The file written by `olva org backup`").require());
  } else if (n == "show") {
    c.arg(org_positional());
    c.arg(flag_option("json", "json", "Answer as JSON, for something that is not a person"));
    // The conflict is declared on this side only and names the id "json". With neither flag the
    // command still parses, leaving the plain form as the default.
    c.arg(flag_option("toml", "toml", "The declaration itself, exactly as it is stored").conflicts_with("json"));
  } else if (n == "plan") {
    c.arg(org_positional());
    // Shares its id and its short form `-f` with the option of `apply`, so a folder tried with
    // `plan -f` can be applied by changing one word.
    c.arg(text_option("from", "from", "DIR", "Ask what this folder would do, instead of what is already declared")
              .short_opt('f')
              .raw_path());
    // Cannot be combined with `--from`.
    c.arg(text_option("observed", "observed", "FILE", "Compare against a file instead of the live organization")
              .raw_path()
              .conflicts_with("from"));
    c.arg(flag_option("json", "json"));
  } else if (n == "apply") {
    c.arg(org_positional("Which organization to make match"));
    c.arg(text_option("from", "from", "DIR", "Declare what this folder says first, then apply it")
              .short_opt('f')
              .raw_path());
    c.arg(flag_option("yes", "yes", "Do not ask. For something that is not a person"));
  } else if (n == "invite") {
    // The group names ids whose arguments are added on the lines after it. It works by id, so each
    // name here has to match an argument below.
    c.group(ArgGroup("Invite", {"org", "email", "group"}));
    c.arg(org_positional());
    c.arg(Arg::positional_arg("email").value("EMAIL").require().about("Their email address"));
    c.arg(text_option("group", "group", "GROUP", "A group to put them in. Repeat for several").repeatable());
  } else if (n == "join") {
    c.group(ArgGroup("Join", {"id", "sso"}));
    // The two constraints make it exactly one of an invitation id and `--sso`. `join` alone fails
    // because the id is then required, and `join ID --sso google` fails on the conflict. A plain
    // require() would make the `--sso` form impossible.
    c.arg(Arg::positional_arg("id")
              .value("ID")
              .required_unless_given("sso")
              .conflicts_with("sso")
              .about("The invitation's id, from `org invites`"));
    c.arg(text_option("sso", "sso", "SSO",
                      "Sign in with your company's Microsoft or Google account and ask to join the organizations "
                      "connected to your company. An admin approves each request")
              .choices({"microsoft", "google"}));
  } else if (n == "decline") {
    c.group(ArgGroup("Decline", {"id"}));
    c.arg(Arg::positional_arg("id").value("ID").require().about("The invitation's id, from `org invites`"));
  } else if (n == "rename") {
    c.group(ArgGroup("Rename", {"org", "slug"}));
    c.arg(org_positional());
    // This is the new value; the organization being renamed is the positional before it. Swapping
    // the two calls would swap their meaning on the command line.
    c.arg(Arg::positional_arg("slug").value("SLUG").require().about("The new slug"));
  } else if (n == "rm") {
    c.group(ArgGroup("Rm", {"org", "confirm"}));
    c.arg(org_positional());
    // Required, so the command cannot get past parsing without a confirmation. Comparing it with
    // the organization's name is not something the grammar does.
    c.arg(text_option("confirm", "confirm", "CONFIRM", "Its name, typed again").require());
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Takes the parent command by value, adds the tree under it and gives it back, so a caller has to
// use the returned command.
Command build_org_commands(Command cmd) {
  // Table order becomes the order in which the subcommands are added. The array's size is fixed at
  // 25: one row too many does not compile, but removing a row without lowering the count leaves an
  // empty one at the end, which would be added here as a command with no name.
  for (const auto& s : kOrgSubcommands) {
    Command sub{std::string(s.name)};
    // Four cases, tested in order: a group, `new`, the argumentless `ls` and `invites`, and the
    // other leaves. The name tests for `ls` and `invites` come before the call to add_leaf_args,
    // which would return false for them and so cause add_unbuilt_args to run on commands that take
    // nothing.
    if (s.nested.size() > 0) {
      sub = nested_group(s);
    } else if (s.name == "new") {
      sub = new_command();
    } else if (s.name != "ls" && s.name != "invites" && !add_leaf_args(sub)) {
      add_unbuilt_args(sub);  // their arguments come with the organization commands
    }
    // Set only now because nested_group and new_command return a fresh command that replaces
    // `sub`; a summary set at its construction would be lost for those.
    sub.about(std::string(s.about));
    if (s.hidden) sub.hide();
    cmd.subcommand(std::move(sub));
  }
  return cmd;
}

// No argument id is read here. The matches go whole to read_unbuilt_subcommand and its result is
// wrapped in Org, so the ids and groups declared above shape parsing and help without being picked
// apart by this function.
ParseResult<Org> read_org_command(const Matches& m) { return Org{OLVA_TRY(read_unbuilt_subcommand(m))}; }

}  // namespace olva::cli
