/*
 * Serves member file streams by forwarding each call to the shared decomposer file system. The
 * file system is fetched anew through SharedDecFiles on every call and not kept, because it goes
 * away when the last slot releases it. While there is none, each method reports failure in its own
 * terms: null, false, -1 or 0 bytes, and true from Error.
 */
#include "daemon/decomp/memberfiles.h"

#include <cstdio>

#include "daemon/decomp/dechost.h"
#include "decomposer/io/idecfiles.h"

namespace {

class DecomposerMemberFiles : public VeMemberFiles {
 public:
  void* Open(const char* path, const char* mode) override {
    IDecFiles* f = SharedDecFiles();
    return f ? f->fopen(path, mode) : nullptr;
  }
  bool Close(void* stream) override {
    IDecFiles* f = SharedDecFiles();
    return f && f->fclose(Stream(stream)) == 0;
  }
  bool Seek(void* stream, int64_t offset, int origin) override {
    IDecFiles* f = SharedDecFiles();
    return f && f->fseek(Stream(stream), offset, origin) == 0;
  }
  int64_t Tell(void* stream) override {
    IDecFiles* f = SharedDecFiles();
    return f ? f->ftell(Stream(stream)) : -1;
  }
  // With an item size of 1 the result counts bytes. A 0 can also mean that no file system exists,
  // in which case Error returns true.
  size_t Read(void* stream, void* buffer, size_t count) override {
    IDecFiles* f = SharedDecFiles();
    return f ? f->fread(buffer, 1, count, Stream(stream)) : 0;
  }
  size_t Write(void* stream, const void* buffer, size_t count) override {
    IDecFiles* f = SharedDecFiles();
    return f ? f->fwrite(buffer, 1, count, Stream(stream)) : 0;
  }
  bool Error(void* stream) override {
    IDecFiles* f = SharedDecFiles();
    return !f || f->ferror(Stream(stream)) != 0;
  }
  // The range is checked before the cast to 32 bits: a length of 4294967296 would otherwise become
  // 0 and empty the file.
  bool Truncate(void* stream, int64_t length) override {
    IDecFiles* f = SharedDecFiles();
    return f && length >= 0 && length <= UINT32_MAX && f->ftruncate(Stream(stream), uint32_t(length)) == 0;
  }
  bool Remove(const char* path) override {
    IDecFiles* f = SharedDecFiles();
    return f && f->remove(path) == 0;
  }
  // Only the success of the query is reported; the attributes read are dropped.
  bool Stat(void* stream) override {
    IDecFiles* f = SharedDecFiles();
    struct stat64 st {};
    return f && f->fstat64(Stream(stream), &st) == 0;
  }

 private:
  static DecFile Stream(void* stream) { return static_cast<DecFile>(stream); }
};

}  // namespace

VeMemberFiles* DecMemberFiles() {
  static DecomposerMemberFiles files;
  return &files;
}
