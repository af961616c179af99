// What AppleSingle and MacBinary files share: a container of two forks (1
// the data fork, 2 the resource fork) walked in that order, both extracted
// up front into temporary files, changes recorded during the walk and the
// whole file written once, by Close, when a fork was changed, replaced or
// deleted. The format readers say where the forks lie, how they are named
// and how the rebuilt file is laid out.
#pragma once

#include <cstdint>
#include <string>

#include "decomposer/core/decengine.h"
#include "decomposer/engines/common/engineskeleton.h"
#include "decomposer/io/decstream.h"

class CForkFile {
 public:
  enum : uint32_t {
    kDataReplaced = 0x2,
    kDataDeleted = 0x4,
    kRsrcReplaced = 0x10,
    kRsrcDeleted = 0x20,
    kNewName = 0x40,
  };
  static constexpr size_t kPathSize = 4095;

  explicit CForkFile(DecEngineGlobals& globals) : globals_(globals) {}
  virtual ~CForkFile();
  CForkFile(const CForkFile&) = delete;
  CForkFile& operator=(const CForkFile&) = delete;

  // Reads the header from `input` (the container's cached stream, not
  // owned): 0 when it is this format, 1 when it is not, else an error.
  DECRESULT Open(DecFile input);
  // Writes the rebuilt container when a change was recorded, then removes
  // the fork files and the replacements; 0 or DECERR_CONTAINER_CLOSE.
  DECRESULT Close();

  void FirstFork() { fork_ = 1; }
  // 0 while a fork is left, DECERR_CHILD_ACCESS past the resource fork.
  DECRESULT NextFork();
  int Fork() const { return fork_; }

  // The current fork's child name.
  virtual DECRESULT GetForkName(char* buffer, size_t size) = 0;
  DECRESULT GetForkSize(uint64_t* out);
  DECRESULT GetForkStoredSize(uint64_t* out);

  // Extracts fork 1 into `dataPath` and fork 2 into `rsrcPath`, keeping
  // both paths; each fork's result in its out value.
  DECRESULT ExtractForks(const char* dataPath, const char* rsrcPath, DECRESULT* dataResult, DECRESULT* rsrcResult);
  const std::string& ForkTempFile(int fork) const { return forkTemp_[fork == 2 ? 1 : 0]; }

  // Recorded changes of the current fork.
  DECRESULT SetForkReplacement(const char* path, const char* newName);
  DECRESULT DeleteFork();
  DECRESULT SetOutputPath(const char* path);

  uint32_t Flags() const { return flags_; }

 protected:
  // The header test proper; `size` is the whole file's.
  virtual DECRESULT ReadHeader(DecFile input, uint64_t size) = 0;
  virtual bool IsOpen() const = 0;
  // Where a fork's bytes lie (0, 0 for a missing one), and its padded size.
  virtual uint64_t ForkOffset(int fork) const = 0;
  virtual uint64_t ForkLength(int fork) const = 0;
  virtual uint64_t ForkStoredLength(int fork) const { return ForkLength(fork); }
  virtual size_t MaxNewName() const = 0;
  // Writes the whole rebuilt container into `out`; false on any failure.
  virtual bool Rebuild(DecFile out) = 0;
  // Forgets the header.
  virtual void ForgetHeader() = 0;

  // Helpers of the rebuilds.
  static bool FileSize(const std::string& path, uint64_t* size);
  // Copies exactly `length` bytes from `in` at its current position.
  static bool CopyBytes(DecFile in, DecFile out, uint64_t length);
  static bool WriteZeros(DecFile out, uint64_t count);

  DecFile input_ = nullptr;
  uint32_t flags_ = 0;
  std::string replacement_[2];  // data fork, resource fork
  std::string forkTemp_[2];
  std::string newName_;
  int fork_ = 0;

 private:
  // 0, 2 (size limit), 3 (abort) or -1 (read, write or open failure).
  int ExtractOne(int fork, const std::string& path);

  DecEngineGlobals& globals_;
  bool dirty_ = false;
  std::string outputPath_;
};
