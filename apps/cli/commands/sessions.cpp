// `olva wexel`, `olva ls` and `olva jobs`: the terminal session a conversation runs in.
#include "cli/commands/grammars.h"
#include "cli/commands/hooks.h"

namespace olva::cli {

Command build_wexel() {
  Command c("wexel");
  c.group(ArgGroup("Wexel", {"via"}));
  // The id is `via` while the person types `--remote`. `read_wexel` looks the value up by the id,
  // so the typed name can change without touching the reader.
  c.arg(text_option("via", "remote", "HOST", "The ssh destination whose wexel to mirror").require());
  c.about("Open a remote workspace").hide();
  return c;
}

ParseResult<Commands> read_wexel(const Matches& m) { return Commands{Wexel{OLVA_TRY(m.required_text("via"))}}; }

Command build_ls() {
  Command c("ls");
  c.about("Conversations and panes running in this Wexel session").hide();
  return c;
}

ParseResult<Commands> read_ls(const Matches&) { return Commands{session::Ls{}}; }

Command build_jobs() {
  Command c("jobs");
  c.group(ArgGroup("Jobs"));
  Command ls("ls");
  ls.group(ArgGroup("Ls", {"pane", "json"}));
  ls.arg(Arg::positional_arg("pane").value("PANE").about("Pane the conversation is in, from `olva ls`"));
  ls.arg(flag_option("json", "json"));
  ls.about("List them, for this conversation or the one in PANE");
  // `ls` is moved away here, so everything it needs has to be set before this line; the same holds
  // for `stop` below.
  c.subcommand(std::move(ls));
  Command stop("stop");
  stop.group(ArgGroup("Stop", {"job", "pane", "force"}));
  // `job` is declared before `pane` and only `job` is required, so `olva jobs stop 7` names a job
  // and leaves the pane out.
  stop.arg(Arg::positional_arg("job").value("JOB").require().about("The id `olva jobs ls` printed"));
  stop.arg(Arg::positional_arg("pane").value("PANE").about("Pane the conversation is in, from `olva ls`"));
  stop.arg(flag_option("force", "force", "Force it now rather than asking first"));
  stop.about("Stop one: a polite signal to its whole process group, and a forced one 3 seconds later");
  c.subcommand(std::move(stop));
  c.require_subcommand_with_help();
  c.about("What a conversation's agent left running: its jobs and their ports, and stopping them").hide();
  return c;
}

// Telling `ls` from `stop` is left to `read_jobs_command`, whose error is passed on unchanged.
ParseResult<Commands> read_jobs(const Matches& m) { return Commands{Jobs{OLVA_TRY(read_jobs_command(m))}}; }

}  // namespace olva::cli
