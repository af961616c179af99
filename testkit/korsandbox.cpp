// korsandbox: runs a command inside the private sandbox of the tests, so the
// product can be started on a developer's machine without touching the
// host's /etc, /var, /opt or /run.
//
//   korsandbox [--] command [args...]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testkit/sandbox.h"

int main(int argc, char** argv) {
  int first = 1;
  if (first < argc && strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    fprintf(stderr, "usage: korsandbox [--] command [args...]\n");
    return 2;
  }
  std::string error;
  if (!testkit::EnterSandbox(&error)) {
    fprintf(stderr, "korsandbox: cannot make the sandbox: %s\n", error.c_str());
    return 1;
  }
  execvp(argv[first], argv + first);
  fprintf(stderr, "korsandbox: cannot run %s: %s\n", argv[first], strerror(errno));
  return 127;
}
