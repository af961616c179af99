// korsandbox: runs a command inside the private sandbox of the tests, so the
// product can be started, or its packages installed, on a developer's
// machine without touching the host's /etc, /opt, /usr, /var or /run.
//
//   korsandbox [--private-tmp] [--] command [args...]
//
// --private-tmp gives the sandbox its own /tmp too (what is written there
// stays in memory and ends with the sandbox).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "testkit/sandbox.h"

int main(int argc, char** argv) {
  int first = 1;
  testkit::SandboxOptions options;
  if (first < argc && strcmp(argv[first], "--private-tmp") == 0) {
    options.privateTmp = true;
    ++first;
  }
  if (first < argc && strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    fprintf(stderr, "usage: korsandbox [--private-tmp] [--] command [args...]\n");
    return 2;
  }
  std::string error;
  if (!testkit::EnterSandbox(&error, options)) {
    fprintf(stderr, "korsandbox: cannot make the sandbox: %s\n", error.c_str());
    return 1;
  }
  execvp(argv[first], argv + first);
  fprintf(stderr, "korsandbox: cannot run %s: %s\n", argv[first], strerror(errno));
  return 127;
}
