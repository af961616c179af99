/*
 * Carries a two-fork container from opening to its single rewrite. Opening measures the stream and
 * lets the format reader judge the header; extraction then copies both forks to temporary files,
 * and the walk moves a current-fork number that the size, replace and delete calls act on. Those
 * changes set flags and paths only. Closing does the writing, and needs an output path set
 * beforehand if anything was changed; it then removes the files and resets the state for another
 * opening.
 */
#include "decomposer/engines/mac/forkfile.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "decomposer/io/deccalls.h"

using namespace decomposer;

namespace {
// Also the step at which extraction checks the size limit and the abort request.
constexpr size_t kForkPiece = 1024;
}

// The readers close themselves: Close calls into them.
CForkFile::~CForkFile() = default;

// Closing first finishes any earlier container, pending rebuild included. If the size cannot be
// found it stays 0, and like an empty file the input counts as not this format rather than as an
// error.
DECRESULT CForkFile::Open(DecFile input) {
  Close();
  if (!input) return DecErr(DECERR_CONTAINER_OPEN);
  input_ = input;
  int64_t size = 0;
  if (dec_fseek64(input, 0, SEEK_END) == 0) size = dec_ftell64(input);
  dec_fseek64(input, 0, SEEK_SET);
  const DECRESULT rc = size > 0 ? ReadHeader(input, uint64_t(size)) : 1;
  if (rc != 0) {
    ForgetHeader();
    input_ = nullptr;
  }
  return rc;
}

// Steps 1 to 2 with 0, then 2 to 3 with the error. At 3 the size, replace and delete calls refuse
// to work.
DECRESULT CForkFile::NextFork() {
  ++fork_;
  return fork_ < 3 ? 0 : DecErr(DECERR_CHILD_ACCESS);
}

DECRESULT CForkFile::GetForkSize(uint64_t* out) {
  if (!out) return DecErr(DECERR_OUT_OF_MEMORY);
  if (fork_ != 1 && fork_ != 2) return DecErr(DECERR_SIZE_UNKNOWN);
  *out = ForkLength(fork_);
  return 0;
}

DECRESULT CForkFile::GetForkStoredSize(uint64_t* out) {
  if (!out) return DecErr(DECERR_OUT_OF_MEMORY);
  if (fork_ != 1 && fork_ != 2) return DecErr(DECERR_SIZE_UNKNOWN);
  *out = ForkStoredLength(fork_);
  return 0;
}

// Returns 1 when the copy cannot start and -1 when it breaks off; ExtractForks reports both as
// DECERR_CHILD_EXTRACT.
int CForkFile::ExtractOne(int fork, const std::string& path) {
  if (path.empty() || !input_ || !IsOpen()) return 1;
  DecStream out(dec_fopen(path.c_str(), "wb"));
  if (!out) return 1;
  uint64_t left = ForkLength(fork);
  dec_fseek64(input_, int64_t(ForkOffset(fork)), SEEK_SET);
  std::vector<uint8_t> buffer(kForkPiece);
  uint64_t count = 0;
  int result = 0;
  // A fork of 2500 bytes goes in pieces of 1024, 1024 and 452, with the limit tested at 1024, 2048
  // and 2500. An empty fork makes one pass with n = 0, so it yields an empty file and still meets
  // both checks.
  do {
    const size_t n = size_t(left < kForkPiece ? left : kForkPiece);
    // Bytes past the limit are never written: the fork file stays short,
    // so a rebuild that would copy it fails rather than pass it on.
    if (DecSizeLimitExceeded(globals_, count + n)) {
      result = 2;
      break;
    }
    if (n && (dec_fread(buffer.data(), 1, n, input_) != n || dec_fwrite(buffer.data(), 1, n, out.get()) != n)) {
      result = -1;
      break;
    }
    left -= n;
    count += n;
    if (DecAbortTaken(globals_, DecAbortRule::kAnyLeft)) {
      result = 3;
      break;
    }
  } while (left);
  // A fork that could not be written whole is never a good child.
  if (!DecCloseStream(out) && result == 0) result = -1;
  return result;
}

DECRESULT CForkFile::ExtractForks(const char* dataPath, const char* rsrcPath, DECRESULT* dataResult,
                                  DECRESULT* rsrcResult) {
  if (!dataPath || !rsrcPath || !dataResult || !rsrcResult) return DecErr(DECERR_OUT_OF_MEMORY);
  // The paths are kept before anything is written, so Close also removes the files of a failed
  // extraction.
  forkTemp_[0] = dataPath;
  forkTemp_[1] = rsrcPath;
  DECRESULT* results[2] = {dataResult, rsrcResult};
  // A failure in the data fork does not stop the resource fork; each has its own result.
  for (int fork = 1; fork <= 2; ++fork) {
    switch (ExtractOne(fork, forkTemp_[fork - 1])) {
      case 0:
        *results[fork - 1] = 0;
        break;
      case 2:
        *results[fork - 1] = DecErr(DECERR_CHILD_SIZE_LIMIT);
        break;
      case 3:
        *results[fork - 1] = DecErr(DECERR_USER_CANCEL);
        break;
      default:
        *results[fork - 1] = DecErr(DECERR_CHILD_EXTRACT);
        break;
    }
  }
  fork_ = 1;
  return 0;
}

// Hands the file at `path` over to the reader, whose Close removes it whether or not the rebuild
// succeeds. The name length is checked before anything is recorded, so a refused call changes
// nothing. Both forks share one new name, and a later non-empty one overwrites the earlier.
DECRESULT CForkFile::SetForkReplacement(const char* path, const char* newName) {
  if (!path) return DecErr(DECERR_INVALID_PARAMS);
  if (fork_ != 1 && fork_ != 2) return DecErr(DECERR_INVALID_REPLACE);
  if (newName && strlen(newName) > MaxNewName()) return DecErr(DECERR_INVALID_PARAMS);
  std::string kept(path, strnlen(path, kPathSize - 1));
  if (fork_ == 1) {
    flags_ |= kDataReplaced;
    replacement_[0] = kept;
  } else {
    flags_ |= kRsrcReplaced;
    replacement_[1] = kept;
  }
  if (newName && newName[0]) {
    flags_ |= kNewName;
    newName_ = newName;
  }
  dirty_ = true;
  return 0;
}

DECRESULT CForkFile::DeleteFork() {
  if (fork_ == 1) {
    flags_ |= kDataDeleted;
  } else if (fork_ == 2) {
    flags_ |= kRsrcDeleted;
  } else {
    return DecErr(DECERR_INVALID_DELETE);
  }
  dirty_ = true;
  return 0;
}

DECRESULT CForkFile::SetOutputPath(const char* path) {
  if (!path || !path[0]) return DecErr(DECERR_OUT_OF_MEMORY);
  outputPath_.assign(path, strnlen(path, kPathSize - 1));
  return 0;
}

// The rebuild runs first because it still reads the input, the header and the replacement files
// that the rest of the method drops. A second call finds nothing recorded and returns 0, so a
// reader closed by the engine can close again in its destructor.
DECRESULT CForkFile::Close() {
  DECRESULT rc = 0;
  if (dirty_ && IsOpen()) {
    // A fork both deleted and replaced cannot be written.
    bool ok = !outputPath_.empty() && !((flags_ & kDataDeleted) && (flags_ & kDataReplaced)) &&
              !((flags_ & kRsrcDeleted) && (flags_ & kRsrcReplaced));
    if (ok) {
      DecStream out(dec_fopen(outputPath_.c_str(), "wb"));
      ok = out && Rebuild(out.get());
      // The close stands on the left so that it runs even after a failed rebuild, and its own
      // failure counts too.
      ok = DecCloseStream(out) && ok;
    }
    if (ok) dirty_ = false;
    else rc = DecErr(DECERR_CONTAINER_CLOSE);
  }
  if (flags_ & kDataReplaced && !replacement_[0].empty()) dec_remove(replacement_[0].c_str());
  if (flags_ & kRsrcReplaced && !replacement_[1].empty()) dec_remove(replacement_[1].c_str());
  for (std::string& temp : forkTemp_) {
    // For a changed fork this is the same path as its replacement, already removed above; the
    // result of the second removal is ignored.
    if (!temp.empty()) dec_remove(temp.c_str());
    temp.clear();
  }
  replacement_[0].clear();
  replacement_[1].clear();
  ForgetHeader();
  input_ = nullptr;
  fork_ = 0;
  flags_ = 0;
  dirty_ = false;
  outputPath_.clear();
  newName_.clear();
  return rc;
}

bool CForkFile::FileSize(const std::string& path, uint64_t* size) {
  DecStream in(dec_fopen(path.c_str(), "rb"));
  if (!in || dec_fseek64(in.get(), 0, SEEK_END) != 0) return false;
  const int64_t at = dec_ftell64(in.get());
  if (at < 0) return false;
  *size = uint64_t(at);
  return DecCloseStream(in);
}

// A source that ends early gives false, which catches a replacement that shrank after it was
// measured. A length of 0 succeeds without touching either stream.
bool CForkFile::CopyBytes(DecFile in, DecFile out, uint64_t length) {
  uint8_t buffer[kForkPiece];
  while (length) {
    const size_t n = size_t(length < kForkPiece ? length : kForkPiece);
    if (dec_fread(buffer, 1, n, in) != n || dec_fwrite(buffer, 1, n, out) != n) return false;
    length -= n;
  }
  return true;
}

bool CForkFile::WriteZeros(DecFile out, uint64_t count) {
  static const uint8_t zeros[kForkPiece] = {};
  while (count) {
    const size_t n = size_t(count < kForkPiece ? count : kForkPiece);
    if (dec_fwrite(zeros, 1, n, out) != n) return false;
    count -= n;
  }
  return true;
}
