// dectool: runs pieces of the decomposer from the command line for
// diagnosis and for the end-to-end tests.
#include <cstdio>
#include <cstring>

#include "decomposer/tools/iocommands.h"

namespace {

int Usage() {
  fputs("usage: dectool io copy [--budget B] [--limit L] [--tempdir D] [--via mem://NAME] SRC DST\n"
        "       dectool io range FILE START\n"
        "       dectool io stat PATH\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  if (strcmp(argv[1], "io") == 0) {
    int status = RunIoCommand(argc - 2, argv + 2);
    return status == 2 ? Usage() : status;
  }
  return Usage();
}
