// The adapter's narrow door to container scanning. The container walk and
// the decomposer host that serves it plug in here; until one is installed
// the adapter sees no containers: no file is a container candidate, member
// files cannot be opened, and de-initialisation has no decomposer state to
// reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/engine/veapi.h"

struct ScanStatus;
struct THREAT_CAT_SETTINGS;

// The decomposer's file system, which serves the memory files of extracted
// members (and real files) to the engine's file callbacks. Streams behave as
// stdio streams.
class VeMemberFiles {
 public:
  virtual ~VeMemberFiles() = default;
  virtual void* Open(const char* path, const char* mode) = 0;  // "rb", "wb", "r+b"; null on failure
  virtual bool Close(void* stream) = 0;
  virtual bool Seek(void* stream, int64_t offset, int origin) = 0;  // origin: SEEK_SET, SEEK_CUR, SEEK_END
  virtual int64_t Tell(void* stream) = 0;                           // -1 on failure
  virtual size_t Read(void* stream, void* buffer, size_t count) = 0;
  virtual size_t Write(void* stream, const void* buffer, size_t count) = 0;
  virtual bool Error(void* stream) = 0;
  virtual bool Truncate(void* stream, int64_t length) = 0;
  virtual bool Remove(const char* path) = 0;
  virtual bool Stat(void* stream) = 0;
};

struct VeContainerHooks {
  // 0x81 when the file may be a container, else 0.
  uint8_t (*classifyFile)(const char* path);
  // Walks a container candidate and scans its members (each through
  // VeScanMember); an adapter result.
  VERESULT (*scanCompressedFile)(ScanStatus* status, THREAT_CAT_SETTINGS* settings);
  // Resets the decomposer host's per-thread and process state.
  void (*resetDecomposerHost)();
  // The decomposer file system for member files, or null.
  VeMemberFiles* memberFiles;
  // classifyFile for a file the caller holds open (`fd`, read without
  // moving its offset; `path` for the logs); null: classifyFile by the path.
  uint8_t (*classifyOpened)(int fd, const char* path);
};

// Installs the hooks (null: no containers); the previous ones are returned.
const VeContainerHooks* SetContainerHooks(const VeContainerHooks* hooks);
const VeContainerHooks* ContainerHooks();

// The hooks' entries with the "no containers" answers when none are installed.
uint8_t ClassifyFile(const char* path);
// The same for the file that `fd` holds open (-1: by the path).
uint8_t ClassifyOpenedFile(int fd, const char* path);
VERESULT ScanCompressedFile(ScanStatus* status, THREAT_CAT_SETTINGS* settings);
void ResetDecomposerHost();
VeMemberFiles* MemberFiles();
