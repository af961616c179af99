// IO filters: objects installed for the whole process that can take over
// file calls between the IO objects and the file system, and the per-call
// dispatcher that walks a call through them, newest first.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "decomposer/core/fastarray.h"
#include "decomposer/foundation/refcounted.h"
#include "decomposer/io/idecfiles.h"

class IIOFilter;
class IDecIOAccessManager;
class CFileSystemDispatcher;

// Links an installed filter into the process-wide filter list.
struct IOFilterListNode {
  IOFilterListNode* next = nullptr;
  IOFilterListNode* previous = nullptr;
  IIOFilter* owner = nullptr;
};

// Every file operation takes, before the file call's own arguments, the
// next stage of the walk.
class IIOFilter : public foundation::ReferenceCounted {
 public:
  IIOFilter() { node_.owner = this; }
  virtual IOFilterListNode* GetListNode() { return &node_; }
  virtual int ReservedCall(IIOFilter* next) = 0;
#define DEC_DECLARE_FILTER(ret, name, kind, args, ...) virtual ret name(IIOFilter* next, __VA_ARGS__) = 0;
  DEC_FILE_CALLS(DEC_DECLARE_FILTER)
#undef DEC_DECLARE_FILTER

 private:
  IOFilterListNode node_;
};

// The concrete base: every call passed on or re-issued as the defaults say.
class CIOFilter : public IIOFilter {
 public:
  int ReservedCall(IIOFilter* next) override { return next->ReservedCall(nullptr); }
#define DEC_DECLARE_FILTER(ret, name, kind, args, ...) ret name(IIOFilter* next, __VA_ARGS__) override;
  DEC_FILE_CALLS(DEC_DECLARE_FILTER)
#undef DEC_DECLARE_FILTER
};

// Links a dispatcher into its thread's list of file calls that are walking
// the filters right now.
struct DispatchNode {
  DispatchNode* next = nullptr;
  DispatchNode* previous = nullptr;
  CFileSystemDispatcher* owner = nullptr;
};

// The file system as one file call sees it while filters are installed:
// lives on that call's stack, holds a copy of the filter list (each entry
// one reference) and hands each filter the walker as its next stage.
class CFileSystemDispatcher : public IDecFiles {
 public:
  class FilteredDispatcher : public IIOFilter {
   public:
    IOFilterListNode* GetListNode() override { return nullptr; }
    void Start(IIOFilter** filters, uint32_t count, IDecFiles* files) {
      filters_ = filters;
      count_ = count;
      files_ = files;
      next_ = 1;
      current_ = count ? filters[0] : nullptr;
    }
    IIOFilter* Current() const { return current_; }
    int ReservedCall(IIOFilter*) override { return -1; }
#define DEC_DECLARE_FILTER(ret, name, kind, args, ...) ret name(IIOFilter* next, __VA_ARGS__) override;
    DEC_FILE_CALLS(DEC_DECLARE_FILTER)
#undef DEC_DECLARE_FILTER

   private:
    IIOFilter** filters_ = nullptr;
    IIOFilter* current_ = nullptr;
    uint32_t next_ = 0;
    uint32_t count_ = 0;
    IDecFiles* files_ = nullptr;
  };

  // Registers with the manager (EnterDispatch); the destructor leaves.
  CFileSystemDispatcher(IDecFiles* files, IDecIOAccessManager* manager);
  ~CFileSystemDispatcher() override;
  CFileSystemDispatcher(const CFileSystemDispatcher&) = delete;
  CFileSystemDispatcher& operator=(const CFileSystemDispatcher&) = delete;

  // For the access manager.
  pthread_t Thread() const { return thread_; }
  DispatchNode* Node() { return &node_; }
  bool Linked() const { return linked_; }
  void SetLinked(bool linked) { linked_ = linked; }
  // Appends a filter to the copy and takes a reference on it; throws the
  // array's exception when the copy cannot grow.
  void CopyFilter(IIOFilter* filter);
  void SetFilterCount(uint32_t count) { filterCount_ = count; }
  uint32_t FilterCount() const { return filterCount_; }
  void ReleaseCopiedFilters();
  IIOFilter* CurrentFilter() const { return walker_.Current(); }

  void SetCompanion(IDecFilesCompanion* companion) override { files_->SetCompanion(companion); }
  uint32_t GetMemoryBudget() override { return files_->GetMemoryBudget(); }
  void SetMemoryBudget(uint32_t bytes) override { files_->SetMemoryBudget(bytes); }
  uint32_t GetMemFileLimit() override { return files_->GetMemFileLimit(); }
  void SetMemFileLimit(uint32_t bytes) override { files_->SetMemFileLimit(bytes); }
  const char* GetTempDir() override { return files_->GetTempDir(); }
  void SetTempDir(const char* dir) override { files_->SetTempDir(dir); }
  const wchar_t* GetTempDirW() override { return files_->GetTempDirW(); }
  void SetTempDirW(const wchar_t* dir) override { files_->SetTempDirW(dir); }
  bool CreateTempFile(char* out, uint32_t size) override { return files_->CreateTempFile(out, size); }
  bool CreateTempFileW(wchar_t* out, uint32_t size) override { return files_->CreateTempFileW(out, size); }
  bool GetRealFileName(const char* path, char* out, uint32_t size) override {
    return files_->GetRealFileName(path, out, size);
  }
  bool GetRealFileNameW(const char* path, wchar_t* out, uint32_t size) override {
    return files_->GetRealFileNameW(path, out, size);
  }
  bool AttachBuffer(char* name, uint32_t nameSize, void* data, uint32_t size) override {
    return files_->AttachBuffer(name, nameSize, data, size);
  }
  void SetSingleThreaded(bool single) override { files_->SetSingleThreaded(single); }
  bool AttachBufferChecked(char* name, uint32_t nameSize, void* data, uint32_t size) override {
    return files_->AttachBufferChecked(name, nameSize, data, size);
  }
  IDecFiles* GetBaseFiles() override { return files_->GetBaseFiles(); }
  int ReservedCall() override { return -1; }
  int fprintf(DecFile, const char*, ...) override { return -1; }
#define DEC_DECLARE_CALL(ret, name, kind, args, ...) ret name(__VA_ARGS__) override;
  DEC_FILE_CALLS(DEC_DECLARE_CALL)
#undef DEC_DECLARE_CALL

 private:
  decomposer::FastArray<IIOFilter*, 32> filters_;
  uint32_t filterCount_ = 0;
  IDecFiles* files_;
  IDecIOAccessManager* manager_;
  DispatchNode node_;
  FilteredDispatcher walker_;
  pthread_t thread_;
  bool linked_ = false;
};

// Makes the byte range [start, end) of one file look like a whole file, for
// the file calls of the thread that created the filter. Other threads' calls
// pass by, so another scan opening the same path sees the file's own bytes.
class CSubRangeFilter : public CIOFilter {
 public:
  CSubRangeFilter(const char* name, uint32_t start, uint32_t end);
  ~CSubRangeFilter() override;
  bool HasName() const { return nameCopied_; }

  DecFile fopen(IIOFilter* next, const char* path, const char* mode) override;
  int fclose(IIOFilter* next, DecFile stream) override;
  size_t fread(IIOFilter* next, void* buffer, size_t size, size_t count, DecFile stream) override;
  int fgetc(IIOFilter* next, DecFile stream) override;
  int fseek(IIOFilter* next, DecFile stream, int64_t offset, int whence) override;
  int64_t ftell(IIOFilter* next, DecFile stream) override;
  void rewind(IIOFilter* next, DecFile stream) override;
  int stat64(IIOFilter* next, const char* path, struct stat64* record) override;
  int fstat64(IIOFilter* next, DecFile stream, struct stat64* record) override;
  int feof(IIOFilter* next, DecFile stream) override;

 private:
  bool Mine(DecFile stream) const;
  bool MyName(const char* path) const;

  uint64_t start_;
  uint64_t end_;
  DecFile rangeStream_ = nullptr;
  char* name_ = nullptr;
  bool nameCopied_ = false;
  pthread_t owner_;
};


int DecAddIOFilter(IIOFilter* filter);
int DecRemoveIOFilter(IIOFilter* filter);

