// The rebuilt container replaces the file that was scanned, and only that
// file: its directory is reached without following a symbolic link (from
// "/", or from the root the scan resolved when it began), and the entry
// must still be the recorded file, unchanged since the scan (device, inode,
// size, modification and change time). Its immutable and append-only flags
// are touched only after that check.
//
// A file with one name is replaced whole: its new content is written beside
// it under a fresh name, given the file's owner, mode, ACLs and extended
// attributes (security labels included) and flags, and exchanged with it. A
// file with more names is rewritten in place, so that no name keeps the
// infected original; its original content is kept aside until the new one
// is whole and written back when the rewrite fails. A failure leaves the
// file as it was; a kept copy that could not be written back stays, and the
// result names it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct VeFileIdentity;

struct ScannedFileIdentity {
  bool valid = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since 1970
  int64_t changedNs = 0;
  // Where the walk to the file's directory starts ("" for "/"), standing
  // for the first `prefix` characters of the path.
  std::string root;
  size_t prefix = 0;
};

// The file `path` names now (a symbolic link is not followed), with its
// directory resolved once so that later steps start from there.
ScannedFileIdentity RecordScannedFile(const char* path);
// The identity a scan request carries.
ScannedFileIdentity ScannedFileFrom(const VeFileIdentity& identity);

// Reads the next bytes of the new content into `buffer`: their count, 0 at
// the end, -1 on an error.
using ContentReader = std::function<ssize_t(void* buffer, size_t size)>;

enum class CopyBackOutcome {
  kReplaced,  // the path holds the new content
  kChanged,   // the path no longer leads to the scanned file: nothing done
  kFailed,    // the new content could not be put in place: the file is as it was
};

struct CopyBackResult {
  CopyBackOutcome outcome = CopyBackOutcome::kFailed;
  std::string why;        // the cause, for the log ("" when replaced)
  std::string keptCopy;   // the original's copy left beside the file, when it could not be written back
  // The file that holds the new content, when replaced; when not, the
  // scanned file as it is now if the attempt changed its change time (its
  // flags were put back), else not valid.
  ScannedFileIdentity now;
};

// True when `path` still leads, without a link, to the recorded file,
// unchanged since.
bool IsScannedFileThere(const char* path, const ScannedFileIdentity& identity);

CopyBackResult ReplaceScannedFile(const char* path, const ScannedFileIdentity& identity, const ContentReader& read);
