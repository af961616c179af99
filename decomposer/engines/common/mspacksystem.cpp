#include "decomposer/engines/common/mspacksystem.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {

// The container is read through a window of its own: the decoders ask
// for a block header, then the block, then the next header, and each ask
// would otherwise be a read of the file (the C library's buffer is 4 KiB).
constexpr size_t kWindow = 65536;

struct DecMspackFile {
  DecFile f = nullptr;
  DecMspackSystem* owner = nullptr;
  int64_t base = 0;
  bool output = false;
  bool discard = false;  // an output with no file: bytes counted, not kept
  int64_t discarded = 0;
  // Input only: the reader's position, where the stream stands, and the
  // window's bytes with their position in the file.
  int64_t cursor = 0;
  int64_t streamAt = 0;
  std::unique_ptr<uint8_t[]> window;
  int64_t windowAt = 0;
  size_t windowLength = 0;
};

// Reads at the cursor straight from the stream; false on a read error or
// when the stream cannot be positioned there.
bool StreamRead(DecMspackFile* file, uint8_t* out, size_t size, size_t* got) {
  *got = 0;
  if (file->streamAt != file->cursor) {
    if (dec_fseek64(file->f, file->cursor, SEEK_SET) != 0) return false;
    file->streamAt = file->cursor;
  }
  *got = dec_fread(out, 1, size, file->f);
  file->streamAt += int64_t(*got);
  return !dec_ferror(file->f);
}

int WindowRead(DecMspackFile* file, uint8_t* out, size_t bytes) {
  size_t done = 0;
  while (done < bytes) {
    const int64_t at = file->cursor;
    if (at >= file->windowAt && at < file->windowAt + int64_t(file->windowLength)) {
      const size_t offset = size_t(at - file->windowAt);
      const size_t n = std::min(bytes - done, file->windowLength - offset);
      memcpy(out + done, file->window.get() + offset, n);
      done += n;
      file->cursor += int64_t(n);
      continue;
    }
    size_t got = 0;
    if (bytes - done >= kWindow) {
      // A large ask goes straight to its destination.
      if (!StreamRead(file, out + done, bytes - done, &got)) return -1;
      done += got;
      file->cursor += int64_t(got);
      break;
    }
    if (!file->window) {
      file->window.reset(new (std::nothrow) uint8_t[kWindow]);
      if (!file->window) return -1;
    }
    file->windowLength = 0;
    file->windowAt = at;
    if (!StreamRead(file, file->window.get(), kWindow, &got)) return -1;
    file->windowLength = got;
    if (got == 0) break;
  }
  return int(done);
}

DecMspackSystem* Owner(mspack_system* self) { return reinterpret_cast<DecMspackSystem*>(self); }

mspack_file* SysOpen(mspack_system* self, const char* name, int mode) {
  DecMspackSystem* owner = Owner(self);
  if (!name) return nullptr;
  const char* how = nullptr;
  int64_t base = 0;
  if (mode == MSPACK_SYS_OPEN_WRITE && strcmp(name, DecMspackSystem::kDiscard) == 0) {
    DecMspackFile* file = new (std::nothrow) DecMspackFile;
    if (!file) return nullptr;
    file->owner = owner;
    file->output = file->discard = true;
    return reinterpret_cast<mspack_file*>(file);
  }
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
  file->cursor = file->streamAt = base;
  return reinterpret_cast<mspack_file*>(file);
}

void SysClose(mspack_file* handle) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file) return;
  if (file->discard) {
    delete file;
    return;
  }
  // A write that failed on its way out of the stream's buffer (pushed out
  // by anything that flushed it) is the stream's error mark.
  const bool failed = dec_ferror(file->f) != 0;
  if ((dec_fclose(file->f) != 0 || failed) && file->output && file->owner->failure == 0)
    file->owner->failure = DecErr(DECERR_TEMPFILE_WRITE);
  delete file;
}

int SysRead(mspack_file* handle, void* buffer, int bytes) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file || !buffer || bytes < 0 || file->discard) return -1;
  if (!file->output) return WindowRead(file, static_cast<uint8_t*>(buffer), size_t(bytes));
  const size_t n = dec_fread(buffer, 1, size_t(bytes), file->f);
  return dec_ferror(file->f) ? -1 : int(n);
}

int SysWrite(mspack_file* handle, void* buffer, int bytes) {
  DecMspackFile* file = reinterpret_cast<DecMspackFile*>(handle);
  if (!file || !buffer || bytes < 0) return -1;
  DecMspackSystem* owner = file->owner;
  if (file->discard) {
    // Decoded on the way to a later file: what it cost is the walk's, as
    // a write's would be, and the walk's end stops it.
    if ((owner->globals && DecAbortTaken(*owner->globals, owner->abortRule)) || !DecTakeDecodedBytes(uint64_t(bytes))) {
      owner->failure = DecAbortCode();
      return -1;
    }
    file->discarded += bytes;
    return bytes;
  }
  if (file->output) {
    // The tests run on every block the decompressor writes. A block the
    // stream still holds back may fail on its way to the disk: that
    // failure came first, and is the one kept.
    if (owner->globals) {
      if (DecAbortTaken(*owner->globals, owner->abortRule)) {
        owner->failure = dec_fflush(file->f) != 0 ? DecErr(DECERR_TEMPFILE_WRITE) : DecErr(DECERR_USER_CANCEL);
        return -1;
      }
      owner->written += uint64_t(bytes);
      const DECRESULT rc = DecCheckSizeAndRatio(*owner->globals, owner->written, owner->packedSize);
      if (rc < 0) {
        owner->failure = dec_fflush(file->f) != 0 ? DecErr(DECERR_TEMPFILE_WRITE) : rc;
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
  if (!file || file->discard) return -1;
  if (!file->output) {
    // An input seek moves the cursor; the stream follows when it must
    // read. The end is asked of the stream.
    int64_t target = 0;
    switch (mode) {
      case MSPACK_SYS_SEEK_START:
        if (offset < 0) return -1;
        target = file->base + int64_t(offset);
        break;
      case MSPACK_SYS_SEEK_CUR:
        target = file->cursor + int64_t(offset);
        break;
      case MSPACK_SYS_SEEK_END:
        if (dec_fseek64(file->f, int64_t(offset), SEEK_END) != 0) return -1;
        target = dec_ftell64(file->f);
        file->streamAt = target;
        break;
      default:
        return -1;
    }
    if (target < 0) return -1;
    file->cursor = target;
    return 0;
  }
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
  if (file->discard) return off_t(file->discarded);
  const int64_t at = file->output ? dec_ftell64(file->f) : file->cursor;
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
