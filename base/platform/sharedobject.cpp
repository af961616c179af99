#include "base/platform/sharedobject.h"

#include <link.h>
#include <sys/auxv.h>

#include <cstdint>

namespace {

// Where this code's object and the dynamic linker stand in the loader's
// list of objects. The objects opened after start-up follow every object
// loaded with the program, the dynamic linker among them.
struct LoadOrderProbe {
  uintptr_t address;  // an address inside this code
  uintptr_t linkerBase;
  int index = 0;
  int own = -1;
  int linker = -1;
};

int VisitLoadedObject(dl_phdr_info* info, size_t, void* data) {
  LoadOrderProbe* probe = static_cast<LoadOrderProbe*>(data);
  if (info->dlpi_addr == probe->linkerBase) probe->linker = probe->index;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (probe->address >= start && probe->address - start < segment.p_memsz) probe->own = probe->index;
  }
  ++probe->index;
  return 0;
}

}  // namespace

namespace kor {

bool LoadedAfterStart() {
  LoadOrderProbe probe{reinterpret_cast<uintptr_t>(&LoadedAfterStart), getauxval(AT_BASE)};
  // A program without a dynamic linker (or started by running it) has no
  // objects opened later that this could tell: none is taken for one.
  if (probe.linkerBase == 0) return false;
  dl_iterate_phdr(VisitLoadedObject, &probe);
  return probe.own > 0 && probe.linker > 0 && probe.own > probe.linker;
}

}  // namespace kor
