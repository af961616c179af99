// The fuzz targets' set-up: the decomposer IO on the calling thread and the
// input as a memory file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decomposer/io/accessmanager.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/tools/hostsession.h"

inline HostIO& FuzzIO() {
  static HostIO* io = [] {
    auto* shared = new HostIO();
    CDecIOAccessManager::GetInstance()->PushIO(shared->io());
    return shared;
  }();
  return *io;
}

inline bool WriteMemFile(const char* path, const uint8_t* data, size_t size) {
  DecFile f = dec_fopen(path, "wb");
  if (!f) return false;
  bool ok = size == 0 || dec_fwrite(data, 1, size, f) == size;
  return dec_fclose(f) == 0 && ok;
}
