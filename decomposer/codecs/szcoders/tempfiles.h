// The temporary-file manager of a 7z archive over its engine's temporary
// directory: the shared file is made on first use and deleted on demand or
// with the manager; fresh files are made on every call and left to the
// caller. The 7z archive object derives from it.
#pragma once

#include "decomposer/codecs/szcoders/szdec.h"
#include "decomposer/core/decengine.h"

class CDecTempFileManager : public ITempFileManager {
 public:
  CDecTempFileManager(CDecEngine* engine, IDecomposerEx* decomposer) : engine_(engine), decomposer_(decomposer) {}
  ~CDecTempFileManager() override;
  CDecTempFileManager(const CDecTempFileManager&) = delete;
  CDecTempFileManager& operator=(const CDecTempFileManager&) = delete;

  int32_t GetTempFileName(char* buffer, uint32_t* length, uint8_t* created) override;
  int32_t HasTempFile() override { return shared_[0] != 0; }
  int32_t DeleteTempFile(uint8_t* deleted) override;
  int32_t NewTempFileName(char* buffer, uint32_t* length) override;

 private:
  CDecEngine* engine_;
  IDecomposerEx* decomposer_;
  char shared_[kDecNameSize] = {};
};
