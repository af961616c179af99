// The decomposer's file-system interface: the stdio-like file calls, the
// settings of the memory-file store and the services built on them.
#pragma once

#include <cwchar>

#include "decomposer/io/fileops.h"

// What SetCompanion takes: an object the file system releases when it is
// itself destroyed.
class IDecFilesCompanion {
 public:
  virtual void Release() = 0;

 protected:
  virtual ~IDecFilesCompanion() = default;
};

class IDecFiles {
 public:
  virtual ~IDecFiles() = default;

  virtual void SetCompanion(IDecFilesCompanion* companion) = 0;
  virtual uint32_t GetMemoryBudget() = 0;
  virtual void SetMemoryBudget(uint32_t bytes) = 0;
  virtual uint32_t GetMemFileLimit() = 0;
  virtual void SetMemFileLimit(uint32_t bytes) = 0;
  virtual const char* GetTempDir() = 0;
  virtual void SetTempDir(const char* dir) = 0;
  virtual const wchar_t* GetTempDirW() = 0;
  virtual void SetTempDirW(const wchar_t* dir) = 0;
  virtual bool CreateTempFile(char* out, uint32_t size) = 0;
  virtual bool CreateTempFileW(wchar_t* out, uint32_t size) = 0;
  virtual bool GetRealFileName(const char* path, char* out, uint32_t size) = 0;
  virtual bool GetRealFileNameW(const char* path, wchar_t* out, uint32_t size) = 0;
  virtual bool AttachBuffer(char* name, uint32_t nameSize, void* data, uint32_t size) = 0;
  virtual void SetSingleThreaded(bool single) = 0;

  virtual int ReservedCall() = 0;
  virtual int fprintf(DecFile stream, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
#define DEC_DECLARE_PURE(ret, name, kind, args, ...) virtual ret name(__VA_ARGS__) = 0;
  DEC_FILE_CALLS(DEC_DECLARE_PURE)
#undef DEC_DECLARE_PURE

  virtual bool AttachBufferChecked(char* name, uint32_t nameSize, void* data, uint32_t size) = 0;
  virtual IDecFiles* GetBaseFiles() = 0;
};
