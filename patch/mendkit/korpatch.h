// The binary patch interpreter: KORPATCH files (a 62-byte header, the target
// name and an instruction stream of literals and copies from the source,
// optionally with fixed amounts added to fields of the copied bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch/mendkit/filelayer.h"
#include "sdk/mendkit/include/mendkit_api.h"

// The interpreter's progress sink.
class CKORPatchNotify {
 public:
  virtual void Sink(unsigned int percent, int* abort) = 0;

 protected:
  ~CKORPatchNotify() = default;
};

class CKORDoduzEduly {
 public:
  virtual int OpenPatch(const char* path) = 0;
  virtual int ClosePatch() = 0;
  virtual int ApplyPatch(const char* targetDir, const char* sourceDir, int* sourceMismatch) = 0;
  virtual int SetNotify(CKORPatchNotify* sink) = 0;
  virtual void Release() = 0;
  virtual int GetPatchResult(eMDRESULT* result) = 0;
  virtual int SetTempDirectory(const char* directory) = 0;

 protected:
  ~CKORDoduzEduly() = default;
};

class MENDKIT_EXPORT CKORDoduzEdulyFactory {
 public:
  // A new interpreter, or null.
  static CKORDoduzEduly* CreateInstance();
};

namespace mendkit {

inline constexpr size_t kKorPatchHeaderSize = 62;
// The largest patch file read into memory.
inline constexpr uint64_t kMaxPatchFile = uint64_t{1} << 30;

// Writes the target through a 2 MiB buffer.
class CTargetFile {
 public:
  CTargetFile();
  ~CTargetFile();
  CTargetFile(const CTargetFile&) = delete;
  CTargetFile& operator=(const CTargetFile&) = delete;

  // Takes over an open descriptor.
  void Attach(int fd) { handle_ = fd; }
  int WriteTarget(const void* data, unsigned int count);
  int CloseTarget();
  int Handle() const { return handle_; }

 private:
  int handle_ = -1;
  std::vector<uint8_t> buffer_;
  uint32_t fill_ = 0;
};

class CDoduzEduly : public CKORDoduzEduly {
 public:
  CDoduzEduly();
  virtual ~CDoduzEduly();
  int OpenPatch(const char* path) override;
  int ClosePatch() override;
  int ApplyPatch(const char* targetDir, const char* sourceDir, int* sourceMismatch) override;
  int SetNotify(CKORPatchNotify* sink) override;
  void Release() override;
  int GetPatchResult(eMDRESULT* result) override;
  int SetTempDirectory(const char* directory) override;
  int SetPatchResult(eMDRESULT result);

 private:
  uint32_t Word(size_t offset) const;
  int ProcessStream(long sourceHandle, bool& viewMade);
  int CopyBytesWithDelta(const uint8_t* view, uint64_t viewSize, uint32_t offset, uint32_t count);
  int Fail(eMDRESULT result);
  int Install(const std::string& temp, const std::string& target);

  long handle_ = -1;
  uint8_t header_[kKorPatchHeaderSize] = {};
  std::string targetName_;
  bool haveName_ = false;
  CKORPatchNotify* sink_ = nullptr;
  std::vector<uint8_t> data_;
  size_t cursor_ = 0;
  size_t streamEnd_ = 0;
  CTargetFile target_;
  eMDRESULT result_ = MD_OK;
  std::string tempDir_;
  long mapping_ = -1;
};

}  // namespace mendkit
