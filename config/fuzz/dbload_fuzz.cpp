// libFuzzer target of the database loader. Whatever the bytes, the loader
// either refuses them or yields tables that every operation can walk, and
// whatever the operations then do, the saved image loads again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/configdb.h"
#include "config/dbimage.h"
#include "config/dbstate.h"

using namespace kor::config;

namespace {

bool Load(const std::string& image, Tables& t, bool* repaired) {
  MemorySource source(image.data(), image.size());
  return DecodeImage(source, t) == LoadStatus::kOk && FinishLoad(t, repaired) == LoadStatus::kOk;
}

// Visits the tree through the public operations: enumerates and reads every
// value, writes one, and deletes the first subkey that has none of its own.
void Exercise() {
  std::vector<DWORD> pending{HKEY_LOCAL_MACHINE};
  char name[1100];
  std::vector<BYTE> data(64 * 1024);
  for (size_t visited = 0; !pending.empty() && visited < 300; ++visited) {
    DWORD key = pending.back();
    pending.pop_back();
    for (DWORD i = 0; i < 64; ++i) {
      DWORD nameSize = sizeof name, type = 0, dataSize = DWORD(data.size());
      if (DbEnumValue(key, i, name, &nameSize, nullptr, &type, data.data(), &dataSize) != 0) break;
      dataSize = DWORD(data.size());
      DbQueryValue(key, name, &type, data.data(), &dataSize);
    }
    for (DWORD i = 0; i < 64; ++i) {
      DWORD nameSize = sizeof name;
      if (DbEnumKey(key, i, name, &nameSize) != 0) break;
      DWORD sub = 0;
      if (DbOpenKey(key, name, &sub) == 0) {
        pending.push_back(sub);
        DbCloseKey(sub);
      }
    }
    DbSetValue(key, "fuzz", 0, 1, reinterpret_cast<const BYTE*>("value"), 5);
    DbNotifyKey(key);
    char first[1100];
    DWORD firstSize = sizeof first;
    if (DbEnumKey(key, 0, first, &firstSize) == 0) DbDeleteKey(key, first);
  }
  DWORD made = 0;
  if (DbCreateKey(HKEY_LOCAL_MACHINE, "Fuzz\\Made\\Here", &made) == 0) DbCloseKey(made);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto t = std::make_unique<Tables>();
  bool repaired = false;
  if (!Load(std::string(reinterpret_cast<const char*>(bytes), size), *t, &repaired)) return 0;

  // Run the operations on the loaded tables (no semaphore exists: a load
  // starts every key without one).
  DbModule& m = Module();
  m.tables = std::move(t);
  m.changed = false;
  Exercise();
  std::string image = EncodeImage(*m.tables);
  m.tables.reset();

  // What a save writes must load again, with nothing left to repair, and
  // settle to one image.
  Tables again, third;
  if (!Load(image, again, &repaired) || repaired) __builtin_trap();
  std::string second = EncodeImage(again);
  if (!Load(second, third, &repaired) || EncodeImage(third) != second) __builtin_trap();
  return 0;
}
