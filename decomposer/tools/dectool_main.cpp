// dectool: runs pieces of the decomposer from the command line for
// diagnosis and for the end-to-end tests.
#include <cstdio>
#include <cstring>

#include "decomposer/tools/deccommands.h"
#include "decomposer/tools/identcommand.h"
#include "decomposer/tools/iocommands.h"
#include "decomposer/typer/typercommands.h"

namespace {

int Usage() {
  fputs("usage: dectool io copy [--budget B] [--limit L] [--tempdir D] [--via mem://NAME] SRC DST\n"
        "       dectool io range FILE START\n"
        "       dectool io stat PATH\n"
        "       dectool walk|trace [OPTIONS] FILE\n"
        "       dectool rebuild [OPTIONS] [--replace NAME=FILE]... [--change NAME]... [--delete NAME]...\n"
        "               [--rename NAME=NEW]... [--delete-only] -o OUT FILE\n"
        "       dectool extract [OPTIONS] -o DIR FILE\n"
        "       dectool cfg dump F | cfg write F OUT\n"
        "       dectool typer dump-image|stats|list|load ...\n"
        "       dectool type FILE...\n"
        "       dectool ident [--cfg F] [--mode N] [--opt ID=V]... [-f LIST] [FILE...]\n"
        "OPTIONS: --cfg F (default /etc/korvalis/bex/dec3.cfg), --toy, --mode N, --opt ID=V,\n"
        "         --max-depth N, --max-members N, --password P, --decline NAME, --max-extract BYTES\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  int status;
  if (strcmp(argv[1], "io") == 0) {
    if (argc < 3) return Usage();
    status = RunIoCommand(argc - 2, argv + 2);
  } else if (strcmp(argv[1], "typer") == 0) {
    status = DecTyper::RunTyperCommand(argc - 2, argv + 2, stdout, stderr);
  } else if (strcmp(argv[1], "ident") == 0) {
    status = RunIdentCommand(argc - 2, argv + 2);
  } else if (strcmp(argv[1], "type") == 0) {
    status = DecTyper::RunTypeCommand(argc - 2, argv + 2, stdout, stderr);
  } else {
    status = RunDecCommand(argc - 1, argv + 1);
  }
  return status == 2 ? Usage() : status;
}
