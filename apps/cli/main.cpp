#include <cstdio>
#include <cstring>

#include "base/version.h"

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V") || !std::strcmp(argv[1], "-v"))) {
    std::printf("olva %s\n", olva::base::kVersion);
    return 0;
  }
  std::fprintf(stderr, "olva %s: the command line is not available in this build\n", olva::base::kVersion);
  return 1;
}
