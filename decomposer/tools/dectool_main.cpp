// dectool: runs pieces of the decomposer from the command line for
// diagnosis and for the end-to-end tests.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decomposer/tools/deccommands.h"
#include "decomposer/tools/dectoolcli.h"
#include "decomposer/tools/identcommand.h"
#include "decomposer/tools/iocommands.h"
#include "decomposer/tools/typewords.h"

namespace {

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
  int status = 0;
  if (kDectool.Standard(argc, argv, &status)) return status;
  if (argc < 2) return kDectool.UsageError("missing command");
  const std::string command = argv[1];
  if (command == "io") return RunIoCommand(argc - 2, argv + 2);
  if (command == "typer") return RunTyper(argc - 2, argv + 2);
  if (command == "type") return RunType(argc - 2, argv + 2);
  if (command == "ident") return RunIdentCommand(argc - 2, argv + 2);
  if (command == "walk" || command == "trace" || command == "rebuild" || command == "extract" || command == "cfg") {
    return RunDecCommand(argc - 1, argv + 1);
  }
  if (command.size() > 1 && command[0] == '-') return kDectool.UnknownOption(command);
  return kDectool.UsageError("unknown command '" + command + "'");
}
