// libFuzzer target of the extension log reader: whatever the file holds, the
// extension opens, its range and every entry read, and an event is added.
#include <sys/stat.h>

#include <vector>

#include "eventlog/ckolog.h"
#include "eventlog/fuzz/fuzzfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = kolog_fuzz::WriteInput("Fz.log", data, size);
  kor::kolog::CKoLog log(nullptr, nullptr, nullptr, 0);
  const char* names[] = {"Fz"};
  std::string dir = kolog_fuzz::PrivateDir() + "/";
  if (log.CreateTechnologyExtensions(names, 1, dir.c_str()) == 0) {
    ITechnologyExtensionMap* map = nullptr;
    ITechnologyExtension* ext = nullptr;
    if (log.GetTechnologyExtensionMap(&map) == 0 && map->FindExtension("Fz", &ext) == 0) {
      uint64_t records = 0, bytes = 0;
      ext->GetRecordRange(0, &records, &bytes);
      std::vector<char> buffer(size + 1);
      for (uint64_t i = 0; i <= size / 71 + 1; ++i) {
        uint64_t got = buffer.size();
        int rc = ext->ReadRecord(i, buffer.data(), &got);
        if (rc == ERR_KL_INDEX || rc == TECH_EXT_EMPTY) break;
      }
      const char event[] = "scan\r\ndone";
      log.AddTechnologyExtensionEvent("Fz", 0, 7, 1, sizeof event - 1, event);
      ext->GetRecordRange(0, &records, &bytes);
    }
  }
  log.ReleaseTechnologyExtensions();
  return 0;
}
