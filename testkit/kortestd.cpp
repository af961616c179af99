// kortestd: the smallest daemon built on DaemonUtil, for the tests and the
// demonstration. It starts, writes its pid file, answers -k check,
// -k report (or SIGUSR1) and -k shutdown, and does nothing else.
#include <cstdio>

#include "base/service/daemonutil.h"

namespace {

void ReportLines(FILE* out, void* argument) {
  int* reports = static_cast<int*>(argument);
  fprintf(out, "kortestd test daemon: %d reports\n", ++*reports);
}

}  // namespace

int main(int argc, char** argv) {
  int reports = 0;
  DaemonUtil daemon;
  int result = daemon.Init("kortestd", argc, argv);
  if (result != 0) return result == 1 ? 0 : 1;
  daemon.SetReportCallback(&ReportLines, &reports);
  result = daemon.Start(-1, -1, true);
  if (result != 0) return result == 1 ? 0 : 1;
  daemon.WaitForSignal();
  return 0;
}
