#include "decomposer/engines/common/mspacksystem.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

struct DecMspackFile {
  DecFile f = nullptr;
  DecMspackSystem* owner = nullptr;
  int64_t base = 0;
  bool output = false;
};

DecMspackSystem* Owner(mspack_system* self) { return reinterpret_cast<DecMspackSystem*>(self); }

mspack_file* SysOpen(mspack_system* self, const char* name, int mode) {
  DecMspackSystem* owner = Owner(self);
  if (!name) return nullptr;
  const char* how = nullptr;
  int64_t base = 0;
  if (mode == MSPACK_SYS_OPEN_READ && owner->readPath == name) {
    how = "rb";
    base = owner->readBase;
  } else if (mode == MSPACK_SYS_OPEN_WRITE && owner->writePath == name) {
    how = "wb";
  } else {
    return nullptr;
  }
  DecFile f = dec_fopen(name, how);
  if (!f) return nullptr;
  if (base && dec_fseek64(f, base, SEEK_SET) != 0) {
    dec_fclose(f);
    return nullptr;
  }
  DecMspackFile* file = new (std::nothrow) DecMspackFile;
  if (!file) {
    dec_fclose(f);
    return nullptr;
  }
  file->f = f;
  file->owner = owner;
  file->base = base;
  file->output = mode == MSPACK_SYS_OPEN_WRITE;
  return reinterpret_cast<mspack_file*>(file);
}

void SysClose(mspack_file* handle) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file) return;
  if (dec_fclose(file->f) != 0 && file->output && file->owner->failure == 0)
    file->owner->failure = DecErr(DECERR_TEMPFILE_WRITE);
  delete file;
}

int SysRead(mspack_file* handle, void* buffer, int bytes) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file || !buffer || bytes < 0) return -1;
  const size_t n = dec_fread(buffer, 1, size_t(bytes), file->f);
  return dec_ferror(file->f) ? -1 : int(n);
}

int SysWrite(mspack_file* handle, void* buffer, int bytes) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file || !buffer || bytes < 0) return -1;
  DecMspackSystem* owner = file->owner;
  if (file->output) {
    // The tests run on every block the decompressor writes.
    if (owner->globals) {
      if (DecAbortTaken(*owner->globals, owner->abortRule)) {
        owner->failure = DecErr(DECERR_USER_CANCEL);
        return -1;
      }
      owner->written += uint64_t(bytes);
      const DECRESULT rc = DecCheckSizeAndRatio(*owner->globals, owner->written, owner->packedSize);
      if (rc < 0) {
        owner->failure = rc;
        return -1;
      }
    }
  }
  const size_t n = dec_fwrite(buffer, 1, size_t(bytes), file->f);
  if (n != size_t(bytes) || dec_ferror(file->f)) {
    if (file->output && owner->failure == 0) owner->failure = DecErr(DECERR_TEMPFILE_WRITE);
    return -1;
  }
  return int(n);
}

int SysSeek(mspack_file* handle, off_t offset, int mode) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file) return -1;
  switch (mode) {
    case MSPACK_SYS_SEEK_START:
      if (offset < 0) return -1;
      return dec_fseek64(file->f, file->base + int64_t(offset), SEEK_SET) == 0 ? 0 : -1;
    case MSPACK_SYS_SEEK_CUR:
      return dec_fseek64(file->f, int64_t(offset), SEEK_CUR) == 0 ? 0 : -1;
    case MSPACK_SYS_SEEK_END:
      return dec_fseek64(file->f, int64_t(offset), SEEK_END) == 0 ? 0 : -1;
    default:
      return -1;
  }
}

off_t SysTell(mspack_file* handle) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file) return -1;
  const int64_t at = dec_ftell64(file->f);
  return at < 0 ? -1 : off_t(at - file->base);
}

// The decompressor's warnings are dropped: never a format of ours.
void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes) { return malloc(bytes); }
void SysFree(void* pointer) { free(pointer); }
void SysCopy(void* source, void* target, size_t bytes) { memmove(target, source, bytes); }

}  // namespace

DecMspackSystem::DecMspackSystem() {
  sys.open = SysOpen;
  sys.close = SysClose;
  sys.read = SysRead;
  sys.write = SysWrite;
  sys.seek = SysSeek;
  sys.tell = SysTell;
  sys.message = SysMessage;
  sys.alloc = SysAlloc;
  sys.free = SysFree;
  sys.copy = SysCopy;
  sys.null_ptr = nullptr;
}

void DecMspackSystem::StartChild(const char* path, uint64_t packed) {
  writePath = path ? path : "";
  packedSize = packed;
  written = 0;
  failure = 0;
}
