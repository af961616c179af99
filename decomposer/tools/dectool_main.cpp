// dectool: runs pieces of the decomposer from the command line for
// diagnosis and for the end-to-end tests.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
        "         --max-depth N, --password P, --decline NAME,\n"
        "         --max-extract BYTES (each member; 0: no limit),\n"
        "         --max-members N, --max-bytes BYTES (the whole file's walk; 0: no budget;\n"
        "           default: WalkBudgetMembers and WalkBudgetMB of the options file, else 10000 and 400 MiB)\n",
        stderr);
  return 2;
}

// The first touch of every new heap page is a page fault of its own, which
// under virtualization costs several microseconds; a walk that keeps a
// record for each of ten thousand members grows the heap by a megabyte.
// The heap is grown here once by about that much and faulted in by one
// call, at about a microsecond a page. Through malloc's own adaptation, not
// by fixing its thresholds (which would end that adaptation for good): a
// block above the mapping threshold, once freed, raises the threshold (and
// the trim threshold, to twice it) to its size, as any large block freed
// later in the run does; a slightly smaller one then comes from the heap
// and, freed, stays there as its free top.
void ReserveHeap() {
#ifndef MADV_POPULATE_WRITE
  // Linux 5.14; the C library's headers may predate it.
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  constexpr size_t kReserve = size_t(1) << 20;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(sbrk(0)) + page - 1) & ~(page - 1);
  // Kept in volatiles: the compiler would drop blocks never used.
  void* volatile mapped = malloc(kReserve);
  free(mapped);
  void* volatile block = malloc(kReserve - (size_t(64) << 10));
  free(block);
  const uintptr_t high = reinterpret_cast<uintptr_t>(sbrk(0));
  // An older kernel refuses the advice: the pages are then faulted in
  // one by one, as without it.
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE);
}

}  // namespace

int main(int argc, char** argv) {
  ReserveHeap();
  // Output to a pipe or file leaves in 64 KiB writes, not the 4 KiB of the
  // default buffer: a walk of many members prints a line for each. The
  // buffer comes from the heap just faulted in.
  // (The C library would take the size alone as a hint and keep its own.)
  constexpr size_t kOutBuffer = size_t(1) << 16;
  static char* const outBuffer = isatty(STDOUT_FILENO) ? nullptr : static_cast<char*>(malloc(kOutBuffer));
  if (outBuffer) setvbuf(stdout, outBuffer, _IOFBF, kOutBuffer);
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
