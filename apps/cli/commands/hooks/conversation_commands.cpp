// Console conversations and pane faces: the readers of `olva jobs`, of the delivery options of
// `olva intercept` and of `olva images`, and the command line of an import on another machine.
#include "cli/commands/hooks.h"

namespace olva::cli {

ParseResult<JobsCommand> read_jobs_command(const Matches& m) {
  auto name = m.subcommand_name();
  if (!name) return std::unexpected(grammar::missing_subcommand_error());
  const Matches& sub = *m.subcommand_matches();
  if (*name == "ls") {
    jobs::Ls ls;
    ls.pane = sub.text("pane");
    ls.json = OLVA_TRY(sub.flag("json"));
    return JobsCommand{ls};
  }
  if (*name == "stop") {
    jobs::Stop stop;
    stop.job = OLVA_TRY(sub.required_text("job"));
    stop.pane = sub.text("pane");
    stop.force = OLVA_TRY(sub.flag("force"));
    return JobsCommand{stop};
  }
  return std::unexpected(grammar::unrecognized_subcommand_error(*name));
}

ParseResult<InterceptDelivery> read_intercept_delivery(const Matches& m) {
  InterceptDelivery d;
  d.interrupt = OLVA_TRY(m.flag("interrupt"));
  d.no_wait = OLVA_TRY(m.flag("no_wait"));
  return d;
}

ParseResult<images::Command> read_images_command(const Matches& m) {
  images::Command c;
  c.conversation = OLVA_TRY(m.required_text("conversation"));
  c.save = m.u64("save");
  if (auto out = m.typed("output", "PathBuf")) c.output = std::filesystem::path(*out);
  c.force = OLVA_TRY(m.flag("force"));
  c.json = OLVA_TRY(m.flag("json"));
  return c;
}

std::string remote_import_command(const std::vector<ImportSource>& sources, ImportStep step) {
  std::string line = "olva import --json";
  for (auto s : sources) line += s == ImportSource::claude ? " --from claude" : " --from codex";
  line += step == ImportStep::scan ? " --dry-run" : " --yes";
  return line;
}

}  // namespace olva::cli
