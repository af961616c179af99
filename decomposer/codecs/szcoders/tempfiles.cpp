/*
 * Hands out temporary file paths made by the engine and remembers one of them as the shared file.
 * An empty shared_ means there is none, and creating, asking and deleting all go by that first
 * byte. The engine must outlive the manager's use of it.
 */
#include "decomposer/codecs/szcoders/tempfiles.h"

#include <cstring>

#include "decomposer/core/deccodes.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

CDecTempFileManager::~CDecTempFileManager() {
  uint8_t deleted = 0;
  DeleteTempFile(&deleted);
}

int32_t CDecTempFileManager::GetTempFileName(char* buffer, uint32_t* length, uint8_t* created) {
  if (!buffer || !length || !created) return DecErr(DECERR_INVALID_PARAMS);
  *created = 0;
  if (*length < kDecNameSize) {
    *length = kDecNameSize;
    return DecErr(DECERR_INVALID_PARAMS);
  }
  if (!shared_[0]) {
    if (!engine_) return DecErr(DECERR_TEMPFILE_CREATE);
    // Made in a local buffer, so a failed creation leaves shared_ empty and the next call tries
    // again.
    char path[kDecNameSize] = {};
    DECRESULT r = engine_->CreateTempFile("", path, decomposer_);
    if (r < 0) return r;
    memcpy(shared_, path, sizeof shared_);
    *created = 1;
  }
  size_t n = strnlen(shared_, kDecNameSize - 1);
  memcpy(buffer, shared_, n);
  buffer[n] = 0;
  return 0;
}

int32_t CDecTempFileManager::DeleteTempFile(uint8_t* deleted) {
  if (deleted) *deleted = 0;
  if (!shared_[0]) return 0;
  int r = dec_remove(shared_);
  // Forgotten even when the removal fails: the next request makes a new file, and the destructor
  // does not retry the old one.
  shared_[0] = 0;
  if (r != 0) return DecErr(DECERR_TEMPFILE_DELETE);
  if (deleted) *deleted = 1;
  return 0;
}

int32_t CDecTempFileManager::NewTempFileName(char* buffer, uint32_t* length) {
  if (!buffer || !length) return DecErr(DECERR_INVALID_PARAMS);
  if (!engine_) return DecErr(DECERR_TEMPFILE_CREATE);
  char path[kDecNameSize] = {};
  DECRESULT r = engine_->CreateTempFile("", path, decomposer_);
  if (r < 0) return r;
  size_t n = strnlen(path, kDecNameSize - 1);
  memcpy(buffer, path, n + 1);
  *length = uint32_t(n);
  return 0;
}
