// sblogctl: runs the scan broker's scan-log pipeline over a directory of
// wardend daily logs and prints each event it would write to the event log,
// and dumps the pipeline's state file.
#include <clocale>
#include <cstdio>
#include <cstring>

#include "scanbroker/tools/sblogctl/commands.h"

namespace {
void UsageSc() {
  fputs(
      "usage: sblogctl drain DIR [--count N] [--period S] [--now EPOCH] [--forward ID]... [--quiet]\n"
      "       sblogctl state FILE\n",
      stderr);
}
}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  if (argc < 3) {
    UsageSc();
    return 2;
  }
  if (strcmp(argv[1], "drain") == 0) return kor::sblogctl::RunDrain(argc - 2, argv + 2);
  if (strcmp(argv[1], "state") == 0) return kor::sblogctl::RunStateDump(argc - 2, argv + 2);
  UsageSc();
  return 2;
}
