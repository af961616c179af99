// The two objects that put the decomposer file system behind the access
// manager's filters: CDecSDKIO, the IO object every scanning thread makes
// current, and CFilteredIDecFiles, which owns the one CDecFiles and offers
// it, filtered the same way, to code that calls the file system directly.
// Both are read-only after setup and serve all threads at once.
#pragma once

#include "decomposer/io/accessmanager.h"
#include "decomposer/io/decfiles.h"

class CDecSDKIO final : public IDecIO {
 public:
  // 0 and the new object in *out; -1 and null when memory runs out. A
  // manager other than the singleton is made to delegate to it.
  static int Create(IDecIO** out, IDecIOAccessManager* manager);
  static int Delete(IDecIO* io);

#define DEC_DECLARE_CALL(ret, name, kind, args, ...) ret name(__VA_ARGS__) override;
  DEC_FILE_CALLS(DEC_DECLARE_CALL)
#undef DEC_DECLARE_CALL
  int fprintf(DecFile stream, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  IDecFiles* SetFiles(IDecFiles* files) override;
  IDecFiles* GetFiles() override { return files_; }

 private:
  CDecSDKIO() = default;
  IDecFiles* files_ = nullptr;
  CDecIOAccessManager* manager_ = nullptr;  // the singleton: its filter count is read inline
};

class CFilteredIDecFiles : public IDecFiles {
 public:
  static int Create(IDecFiles** out);
  static int Delete(IDecFiles* files);
  ~CFilteredIDecFiles() override;

  void SetCompanion(IDecFilesCompanion* companion) override { inner_->SetCompanion(companion); }
  uint32_t GetMemoryBudget() override { return inner_->GetMemoryBudget(); }
  void SetMemoryBudget(uint32_t bytes) override { inner_->SetMemoryBudget(bytes); }
  uint32_t GetMemFileLimit() override { return inner_->GetMemFileLimit(); }
  void SetMemFileLimit(uint32_t bytes) override { inner_->SetMemFileLimit(bytes); }
  const char* GetTempDir() override { return inner_->GetTempDir(); }
  void SetTempDir(const char* dir) override { inner_->SetTempDir(dir); }
  const wchar_t* GetTempDirW() override { return inner_->GetTempDirW(); }
  void SetTempDirW(const wchar_t* dir) override { inner_->SetTempDirW(dir); }
  bool CreateTempFile(char* out, uint32_t size) override { return inner_->CreateTempFile(out, size); }
  bool CreateTempFileW(wchar_t* out, uint32_t size) override { return inner_->CreateTempFileW(out, size); }
  bool GetRealFileName(const char* path, char* out, uint32_t size) override {
    return inner_->GetRealFileName(path, out, size);
  }
  bool GetRealFileNameW(const char* path, wchar_t* out, uint32_t size) override {
    return inner_->GetRealFileNameW(path, out, size);
  }
  bool AttachBuffer(char* name, uint32_t nameSize, void* data, uint32_t size) override {
    return inner_->AttachBuffer(name, nameSize, data, size);
  }
  void SetSingleThreaded(bool single) override { inner_->SetSingleThreaded(single); }
  bool AttachBufferChecked(char* name, uint32_t nameSize, void* data, uint32_t size) override {
    return inner_->AttachBufferChecked(name, nameSize, data, size);
  }
  IDecFiles* GetBaseFiles() override { return inner_->GetBaseFiles(); }
  int ReservedCall() override { return -1; }
  int fprintf(DecFile, const char*, ...) override { return -1; }
#define DEC_DECLARE_CALL(ret, name, kind, args, ...) ret name(__VA_ARGS__) override;
  DEC_FILE_CALLS(DEC_DECLARE_CALL)
#undef DEC_DECLARE_CALL

  virtual MemFileNode* FindMemFile(const char* name) { return inner_->FindMemFile(name); }
  CDecFiles* Inner() { return inner_; }

 private:
  CFilteredIDecFiles(IDecIOAccessManager* manager, CDecFiles* inner) : manager_(manager), inner_(inner) {}
  IDecIOAccessManager* manager_;
  CDecFiles* inner_;
};
