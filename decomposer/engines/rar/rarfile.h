// The library's file: every archive read and every output write goes
// through the decomposer's IO calls, so real files and memory files work
// alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decomposer/engines/rar/rarbase.h"
#include "decomposer/io/fileops.h"

namespace DecRarEngine {

class File {
 public:
  explicit File(ExitState* exit) : exit_(exit) {}
  virtual ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Mode bit 0: read and write, else read only.
  bool Open(const char* name, unsigned mode = 0);
  // Creates or truncates for reading and writing.
  bool Create(const char* name);
  bool Close();
  // Read errors of the stream raise exit code 2.
  virtual size_t Read(void* buffer, size_t size);
  bool Write(const void* buffer, size_t size);
  virtual bool Seek(int64_t offset, int method);
  virtual int64_t Tell();
  int64_t Length();
  bool IsOpen() const { return stream_ != nullptr; }
  bool NotFound() const { return notFound_; }
  const std::string& Name() const { return name_; }
  void SetAllowDelete(bool allow) { allowDelete_ = allow; }
  ExitState* exit() const { return exit_; }

 protected:
  ExitState* exit_;

 private:
  DecFile stream_ = nullptr;
  bool lastWrite_ = false;
  bool newFile_ = false;
  bool allowDelete_ = true;
  bool notFound_ = false;
  std::string name_;
};

}  // namespace DecRarEngine
