// Console account commands: `olva usage` and `olva account`.
#include "cli/commands/hooks.h"
#include "cli/grammar/values.h"

namespace olva::cli {

// Declares the command lines of `usage` and `account` and hands their parsed words on as unbuilt
// records. The account tree is put together from small functions, one for each larger subcommand,
// with the short ones written in place. What may be combined is stated in the grammar itself
// through required, requires and conflict rules, because the two readers pick out no options of
// their own. A new rule between options therefore belongs beside the option it limits.
Command build_usage_commands(Command cmd) {
  cmd.group(ArgGroup("UsageArgs", {"org", "json", "details", "offset", "kind", "range", "from", "through", "person",
                                   "model"}));
  cmd.arg(text_option("org", "org", "ORG", "The organization, by id or slug").require());
  cmd.arg(flag_option("json", "json"));
  cmd.arg(flag_option("details", "details", "Show allowances, reservations and billing terms"));
  // The default is text like a typed value, so an offset is present even when the option is left
  // out, and both forms stay text until a handler converts them.
  cmd.arg(text_option("offset", "offset", "OFFSET").default_to("0").checked_by(grammar::check_i64, "i64"));
  cmd.arg(text_option("kind", "kind", "KIND", "Only list charges of this kind").choices({"ai", "storage"}));
  // A named range and explicit dates are two ways to say the same thing, so `--range today --from
  // 2025-01-01 --through 2025-01-31` is refused rather than one silently winning.
  cmd.arg(text_option("range", "range", "RANGE", "Report spending for a time range, in UTC")
              .choices({"today", "last-24-hours", "this-week", "last-7-days", "last-4-weeks", "this-month"})
              .conflicts_with_all({"from", "through"}));
  // The two dates need each other: `--from 2025-01-01` alone is refused, and so is `--through`
  // alone. The options carry no value check, so the date form and the length of the span are left
  // to the handler.
  cmd.arg(text_option("from", "from", "FROM", "First included UTC date, YYYY-MM-DD").requires_arg("through"));
  cmd.arg(text_option("through", "through", "THROUGH", "Last included UTC date, YYYY-MM-DD. Maximum range: 366 days")
              .requires_arg("from"));
  cmd.arg(text_option("person", "person", "PERSON", "Only usage attributed to this organization's member handle"));
  cmd.arg(text_option("model", "model", "MODEL", "Only usage of this Olva AI model"));
  return cmd;
}

// Picks out no single option: the whole match becomes words inside `UsageArgs`. There is no
// failure to pass on here, unlike in the account reader.
ParseResult<UsageArgs> read_usage_command(const Matches& m) { return UsageArgs{read_unbuilt(m)}; }

namespace {

// Shared by signup and login so that both offer the same providers. The help text is a parameter
// because the option proves an address in one and replaces an emailed code in the other.
Arg sso_option(std::string help) {
  return text_option("sso", "sso", "SSO", std::move(help)).choices({"microsoft", "google"});
}

// Builds `olva account signup`. Only the choice between an address and a provider is enforced;
// names and server are optional.
Command signup_command() {
  Command c = leaf_command("signup", "Create an account. Your keys are generated here, never on the server");
  // Exactly one of the address and `--sso` must be given. `signup --sso google` passes without an
  // address, a bare `signup` is refused, and so is an address together with `--sso`.
  c.arg(Arg::positional_arg("email").value("EMAIL").required_unless_given("sso").conflicts_with("sso").about(
      "Your email address"));
  c.arg(sso_option("Sign up with your company's Microsoft or Google account, which proves the address"));
  c.arg(text_option("first", "first", "NAME", "Your first name. Asked for if this is a terminal and it is missing"));
  c.arg(text_option("last", "last", "NAME", "Your last name"));
  c.arg(text_option("server", "server", "URL", "The control plane to sign up to"));
  c.arg(flag_option("yes", "yes",
                    "Print the recovery phrase without stopping to ask whether it was written down. For scripts, "
                    "which cannot answer")
            .short_opt('y'));
  c.arg(flag_option("accept_terms", "accept-terms",
                    "Accept the terms of service and privacy policy without being asked"));
  return c;
}

// Builds `olva account login`, whose options describe several kinds of sign-in that mostly exclude
// each other. Each conflict is written on just one option of the pair, so to learn what an option
// may be combined with, read its own list and also look for its id in the others. For example
// `--service` names no conflicts itself, yet it goes only with `--server`, `--label` and
// `--email`.
Command login_command() {
  Command c = leaf_command("login", "Sign in, choose a saved account, or add another account");
  c.arg(flag_option("another", "another", "Sign in to another account without reusing the current account's key")
            .conflicts_with("service"));
  c.arg(text_option("server", "server", "URL", "The control plane to sign in to"));
  c.arg(text_option("label", "label", "LABEL",
                    "What to call this device. Shown when you approve it, and afterwards in your token list"));
  c.arg(text_option("email", "email", "ADDRESS", "Expected account address. Refuse approval for any other account"));
  c.arg(text_option("service", "service", "NAME",
                    "Enrol an unattended service account with only the access its approver grants"));
  c.arg(text_option("org", "org", "ORG", "Ask for access to exactly one organization, without an account master key")
            .conflicts_with("service"));
  // Together with the rules on the other options this leaves `--another`, `--server` and `--email`
  // as the company for `--locked`.
  c.arg(flag_option("locked", "locked", "Sign in for account management without decrypting stored records")
            .conflicts_with_all({"service", "org", "label"}));
  // An expected address is ruled out here too, so only `--another` and `--server` can accompany
  // `--sso`.
  c.arg(sso_option("Sign in with your company's Microsoft or Google account instead of an emailed code")
            .conflicts_with_all({"service", "org", "label", "locked", "email"}));
  // Stands alone: the list holds all nine other options of this command. An option added to login
  // has to be added here as well if it is not meant to be combined with `--on`.
  c.arg(text_option("on", "on", "MACHINE", "Sign another machine in to this account over SSH, approving it from here")
            .conflicts_with_all({"another", "server", "label", "email", "service", "org", "locked", "sso", "json"}));
  // This is the side run on the machine being signed in, so it may still carry `--server`,
  // `--label`, `--email`, `--org` or `--another`.
  c.arg(flag_option("json", "json", "Print each step as a JSON line, for the device signing this machine in with --on")
            .conflicts_with_all({"service", "locked", "sso"}));
  return c;
}

Command factors_command() {
  Command c = leaf_command("factors", "Second factors: what can prove it is you, and the way back when none of them can");
  c.subcommand(leaf_command("ls", "Everything that can prove it is you, and what is left on the recovery sheet"));
  c.subcommand(leaf_command("recovery", "Print a fresh sheet of recovery codes, replacing any that exist"));
  c.subcommand(leaf_command("totp", "Enrol an authenticator app"));
  // The grammar takes any id, so refusing the email factor is up to the handler.
  Command rm = leaf_command("rm", "Remove one. The email factor is refused: it is the floor");
  rm.arg(Arg::positional_arg("id").value("ID").require().about("The id from `olva account factors ls`"));
  c.subcommand(std::move(rm));
  // `olva account factors` does nothing by itself, so a subcommand is demanded.
  c.require_subcommand_with_help();
  return c;
}

Command token_command() {
  Command c = leaf_command("token", "API tokens for a CLI or an agent");
  Command mint = leaf_command("new", "Mint a token for a CLI or an agent");
  // With the default, `token new` without options asks for a cli token, and the handler is always
  // given a kind.
  mint.arg(text_option("kind", "kind", "KIND").choices({"cli", "agent"}).default_to("cli"));
  mint.arg(text_option("label", "label", "LABEL", "A label, so you know what to revoke later"));
  // The id is `scopes` while the option is typed `--scope`, once for each scope: `--scope
  // records.read --scope records.write`. A lookup by id must use the plural. No default is set
  // here, so leaving it out stays distinguishable from naming scopes.
  mint.arg(text_option("scopes", "scope", "SCOPE", "Narrow the scopes. Defaults to the bundle for this kind")
               .choices({"records.read", "records.write", "org.admin", "account.admin"})
               .repeatable());
  mint.arg(text_option("org", "org", "ORG", "Restrict this token to one organization"));
  c.subcommand(std::move(mint));
  c.require_subcommand_with_help();
  return c;
}

// Builds `olva account devices`: listing and removing devices, and the approval of a waiting one.
// Approve, ask and decline take the code the waiting device shows, while grant and restrict take a
// device from the list.
Command devices_command() {
  Command c = leaf_command("devices", "The machines and secrets that can open this account, and how to take one away");
  c.subcommand(leaf_command("ls", "The machines and secrets that can open this account"));
  Command rm = leaf_command("rm", "Take a way into the account away");
  rm.arg(Arg::positional_arg("id").value("ID").require().about("The id from `olva account devices ls`"));
  c.subcommand(std::move(rm));
  Command forget = leaf_command("forget", "Give up this machine's key, which cannot be undone");
  forget.arg(flag_option("yes", "yes", "Forget it even when it may be the only way in").short_opt('y'));
  c.subcommand(std::move(forget));
  c.subcommand(leaf_command("register", "Register this machine's key with the account"));
  c.subcommand(leaf_command("requests", "Devices waiting for their keys"));
  Command approve = leaf_command("approve", "Give a waiting device this account's keys");
  approve.arg(Arg::positional_arg("request").value("CODE").require().about("The code the waiting device shows"));
  approve.arg(flag_option("full", "full", "Give it every key, not only one organization's"));
  approve.arg(text_option("org", "org", "ORG", "Give it only this organization's keys"));
  approve.arg(text_option("vault", "vault", "VAULT", "Give it only this vault's keys"));
  c.subcommand(std::move(approve));
  Command ask = leaf_command("ask", "Ask for a waiting device to be approved from another one");
  ask.arg(Arg::positional_arg("request").value("CODE").require().about("The code the waiting device shows"));
  c.subcommand(std::move(ask));
  Command decline = leaf_command("decline", "Refuse a waiting device");
  // The id is `code` here but `request` in approve and ask, although the help shows CODE for all
  // three. A lookup by id has to follow the subcommand.
  decline.arg(Arg::positional_arg("code").value("CODE").require().about("The code the waiting device shows"));
  c.subcommand(std::move(decline));
  Command grant = leaf_command("grant", "Widen what a scoped device can open");
  grant.arg(Arg::positional_arg("device").value("DEVICE").require().about("The device, from `olva account devices ls`"));
  // Required here and in restrict, while approve leaves the organization optional because it also
  // offers `--full`. The vault only narrows the organization named here.
  grant.arg(text_option("org", "org", "ORG", "The organization whose keys it gets").require());
  grant.arg(text_option("vault", "vault", "VAULT", "Only this vault of it"));
  c.subcommand(std::move(grant));
  Command restrict = leaf_command("restrict", "Take an organization's keys away from a scoped device");
  restrict.arg(
      Arg::positional_arg("device").value("DEVICE").require().about("The device, from `olva account devices ls`"));
  restrict.arg(text_option("org", "org", "ORG", "The organization whose keys it loses").require());
  c.subcommand(std::move(restrict));
  c.require_subcommand_with_help();
  return c;
}

}  // namespace

// Adds every account subcommand to the command it is given and returns that command. Each local
// command is complete before it is moved in, so later arguments must be added above its
// `std::move` line.
Command build_account_commands(Command cmd) {
  cmd.subcommand(signup_command());
  cmd.subcommand(login_command());
  Command unlock = leaf_command("unlock", "Open this machine's keys, using the secret it already holds");
  unlock.arg(flag_option("phrase", "phrase",
                         "Recover with your twenty four word phrase, when this machine's secret is gone"));
  cmd.subcommand(std::move(unlock));
  cmd.subcommand(leaf_command("lock", "Clear this account's remembered key-store access on this computer"));
  cmd.subcommand(leaf_command("phrase", "Generate a recovery phrase: the second way back into your account"));
  Command verify = leaf_command("verify", "Verify your email address");
  // Not required, so a bare `olva account verify` parses and stands for a request to send a code.
  verify.arg(Arg::positional_arg("code").value("CODE").about("The code, if you already have one. Omit to have one sent"));
  cmd.subcommand(std::move(verify));
  Command email = leaf_command("email", "Move the account to a different email address");
  email.arg(Arg::positional_arg("email").value("EMAIL").require().about("The address to move to"));
  cmd.subcommand(std::move(email));
  Command name = leaf_command("name", "Change the name on this account");
  name.arg(text_option("first", "first", "NAME", "The given name, or \"\" to clear it"));
  name.arg(text_option("last", "last", "NAME", "The family name, or \"\" to clear it"));
  // Neither option is required by itself, so the group carries the rule: a bare `olva account
  // name` is refused, while `--first` alone is enough. An empty value still counts as given, which
  // is how a name is cleared.
  ArgGroup either("either", {"first", "last"});
  either.required = true;
  name.group(std::move(either));
  cmd.subcommand(std::move(name));
  cmd.subcommand(
      leaf_command("confirm", "Prove it is you, so this machine may perform destructive operations for a few minutes"));
  cmd.subcommand(devices_command());
  cmd.subcommand(factors_command());
  cmd.subcommand(leaf_command("status", "Whether you are signed in, and whether you are unlocked"));
  Command listen = leaf_command("listen", "Hold a connection and print notifications as they arrive");
  // The id is checked as a 64-bit integer during parsing, so a word such as `abc` is refused
  // before any connection is opened.
  listen.arg(text_option("since", "since", "ID", "Resume after this notification id, printing what was missed since")
                 .checked_by(grammar::check_i64, "i64"));
  cmd.subcommand(std::move(listen));
  cmd.subcommand(leaf_command("ls", "The accounts this machine holds, and which one is in use"));
  Command use = leaf_command("switch", "Switch to another account on this machine");
  // Optional here because leaving it out means choosing interactively. Removing an account below
  // requires it, so nothing is removed on a default.
  use.arg(Arg::positional_arg("who").value("ACCOUNT").about(
      "The address or id from `olva account ls`; omit to choose interactively"));
  cmd.subcommand(std::move(use));
  Command rm = leaf_command("rm", "Give up one of this machine's accounts: its session, its key, its files");
  rm.arg(Arg::positional_arg("who").value("ACCOUNT").require().about(
      "The address, or the short id from `olva account ls`"));
  // Has no `-y` form, unlike the `--yes` of signup and of `devices forget`.
  rm.arg(flag_option("yes", "yes", "Remove it even if another way to decrypt your data could not be confirmed"));
  cmd.subcommand(std::move(rm));
  cmd.subcommand(leaf_command("export", "Print this service's credential as one string, for a CI secret"));
  Command keys = leaf_command("keys", "The keys that open your encrypted files, and with --export the identity file age reads");
  keys.arg(text_option("export", "export", "FILE", "Write the identity file here. It must not exist yet").raw_path());
  cmd.subcommand(std::move(keys));
  cmd.subcommand(leaf_command("keylog", "Check the key directory has not been rewritten since this machine last looked"));
  cmd.subcommand(leaf_command("logout", "End the session, and keep this machine's key"));
  cmd.subcommand(token_command());
  return cmd;
}

// Wraps the chosen subcommand's words in `Account`. A failure to read them is returned in place of
// a record.
ParseResult<Account> read_account_command(const Matches& m) {
  return Account{OLVA_TRY(read_unbuilt_subcommand(m))};
}

}  // namespace olva::cli
