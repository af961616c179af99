#include "base/platform/sharedobject.h"

#include <link.h>

#include <cstdint>

namespace {

struct ProgramProbe {
  uintptr_t address;
  bool inProgram;
};

// The first object the loader lists is the program: is the address inside
// one of its loaded segments?
int VisitProgramSegments(dl_phdr_info* info, size_t, void* data) {
  ProgramProbe* probe = static_cast<ProgramProbe*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (probe->address >= start && probe->address - start < segment.p_memsz) probe->inProgram = true;
  }
  return 1;  // the program alone
}

}  // namespace

namespace kor {

bool InSharedObject() {
  ProgramProbe probe{reinterpret_cast<uintptr_t>(&InSharedObject), false};
  dl_iterate_phdr(VisitProgramSegments, &probe);
  return !probe.inProgram;
}

}  // namespace kor
