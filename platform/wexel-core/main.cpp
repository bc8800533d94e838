// wexel-core: the terminal-session server program.
//   wexel-core --version        the release the clients pin
//   wexel-core server start     start the session's server (WX_SESSION) unless one answers
//   wexel-core connect          relay standard input and output to the session's server
//   wexel-core --help           this list
#include <cstdio>
#include <string_view>

#include "server/daemon.h"
#include "wire/hello.h"

int main(int argc, char** argv) {
  using namespace olva::wexel_core;
  std::string_view a1 = argc > 1 ? argv[1] : "";
  std::string_view a2 = argc > 2 ? argv[2] : "";
  if (argc == 2 && (a1 == "--version" || a1 == "-V")) {
    std::printf("wexel-core %s\n", kCoreVersion);
    return 0;
  }
  static const char kUsage[] = "usage: wexel-core --version | server start | connect\n";
  if (argc == 2 && (a1 == "--help" || a1 == "-h" || a1 == "help")) {
    std::fputs(kUsage, stdout);  // asked for: not a mistake
    return 0;
  }
  olva::base::Result<void> r;
  if (argc == 3 && a1 == "server" && a2 == "start") {
    r = start_server();
  } else if (argc == 2 && a1 == "connect") {
    r = relay_stdio();
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!r) {
    std::fprintf(stderr, "wexel-core: %s\n", r.error().to_string().c_str());
    return 1;
  }
  return 0;
}
