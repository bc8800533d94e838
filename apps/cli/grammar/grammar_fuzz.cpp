// Fuzzes the command-line parser and the record readers with arbitrary argument lists: whatever the
// words, parsing ends in a record or a usage error whose report can be rendered.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/grammar/parser.h"
#include "cli/root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const olva::cli::Command root = olva::cli::build_root_command(olva::cli::Command("olva"));
  // Arguments are separated by NUL bytes, as they are in a process's argument block.
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  auto m = olva::cli::grammar::parse(root, args, "olva");
  if (!m) {
    (void)m.error().render(true);
    return 0;
  }
  auto cli = olva::cli::read_cli(*m);
  if (!cli) (void)olva::cli::grammar::tie_to_command(cli.error(), root, "olva").render();
  return 0;
}
