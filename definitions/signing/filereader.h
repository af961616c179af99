// Whole-file reading for the signature library: guard and signature files
// are read into memory in one piece, never more than 10 MiB.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>

namespace openssl_cpp {

inline constexpr uint64_t kMaxWholeFile = 10485760;

class FileReader {
 public:
  FileReader() = default;
  ~FileReader() { Close(); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  int Open(const char* path);
  // One read; 0 at the end of the file (which closes it) or on a read error.
  size_t Read(void* buffer, size_t length);
  // The whole file into a new buffer; the file is closed in every case.
  int ReadAll(std::unique_ptr<unsigned char[]>* buffer, size_t* length);
  void Close();

  bool EndReached() const { return endReached_; }
  uint64_t Size() const { return size_; }
  // Result of the last Read that returned 0 because of a bad argument or no file.
  int LastError() const { return lastError_; }

 private:
  FILE* file_ = nullptr;
  uint64_t size_ = 0;
  bool endReached_ = false;
  int lastError_ = 0;
};

}  // namespace openssl_cpp
