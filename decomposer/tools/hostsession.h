// The decomposer set up as the scanning daemon's host does it, for dectool,
// the tests, the fuzz targets and the benchmarks: one shared IO object and
// file system (HostIO), and per thread an API object with its decomposer
// made from the options file (Host), optionally with the ToyEngine last.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decomposer/core/dapi.h"
#include "decomposer/core/rebuild/rebuildcheck.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/io/sdkio.h"
#include "decomposer/tools/toyengine.h"

inline constexpr char kDefaultOptionsFile[] = "/etc/korvalis/bex/dec3.cfg";

// The product's options file in the source tree, for tests and benchmarks.
const char* DecSourceOptionsFile();

class HostIO {
 public:
  HostIO();
  ~HostIO();
  HostIO(const HostIO&) = delete;
  HostIO& operator=(const HostIO&) = delete;
  bool ok() const { return io_ && files_; }
  IDecIO* io() { return io_; }
  IDecFiles* files() { return files_; }
  CDecFiles* base() { return static_cast<CDecFiles*>(files_->GetBaseFiles()); }
  // Memory files that exist now, and files in the spill directory.
  uint32_t MemoryFilesLeft();
  uint32_t TempFilesLeft();

 private:
  IDecIO* io_ = nullptr;
  IDecFiles* files_ = nullptr;
};

// A private directory (mode 0700) for the memory files that move to disk,
// removed when this goes once nothing is left in it.
class SpillDirectory {
 public:
  SpillDirectory() = default;
  ~SpillDirectory();
  SpillDirectory(const SpillDirectory&) = delete;
  SpillDirectory& operator=(const SpillDirectory&) = delete;
  // "NAME-XXXXXX" made inside `parent`; false with errno when it cannot be.
  bool Make(const std::string& parent, const char* name);
  // "NAME-XXXXXX" inside `parent`, a random name that nothing holds now,
  // not made: the file system makes it (0700) for its first file on disk,
  // and a walk that keeps every member in memory never creates and
  // removes a directory. False with errno when `parent` cannot be looked
  // in or no free name comes.
  bool Choose(const std::string& parent, const char* name);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool chosen_ = false;
};

// Where a program's temporary files go: $TMPDIR when it is set and not
// empty, else /tmp.
std::string TemporaryParent();

struct HostOptions {
  std::string cfg = kDefaultOptionsFile;
  bool toy = false;
  int64_t mode = -1;  // option 1033 when not negative
  std::vector<std::pair<uint32_t, uint32_t>> options;
  // Give the shared file system the budget and limit of the options file
  // (the first host of a process does).
  bool configureFiles = true;
  uint32_t depthCeiling = 0;  // 0: the core's own
  int64_t maxExtract = 0;     // given to every engine when not 0
  // The budget of each top-level file's walk: -1 takes the options file's
  // (or the default), 0 is none.
  int64_t budgetBytes = -1;
  int64_t budgetMembers = -1;
  // The top-level file may be deleted but neither changed nor replaced.
  bool deleteOnly = false;
};

class Host {
 public:
  Host() = default;
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The set-up order of the daemon's host; false with a message on failure.
  bool Start(HostIO& shared, const HostOptions& options, std::string* error);
  IDecomposer* decomposer() { return decomposer_; }
  IDAPI* api() { return api_; }
  // Processes one file as a top-level object, under a budget of its own.
  DECRESULT ProcessFile(const char* path, IDecEventSink* sink, uint16_t* action, char* name);
  const DecBudgetLimits& Limits() const { return limits_; }
  void SetLimits(const DecBudgetLimits& limits) { limits_ = limits; }
  // What the last file's walk did to its members, as the core noted it
  // (nothing while noting is off).
  const CDecActionRecord& LastRecord() const { return record_; }
  // Whether the walks note what becomes of each member (on unless set):
  // only CheckRebuild reads the record, and noting costs every member a
  // name copied and counted.
  void NoteActions(bool on) { noteActions_ = on; }
  // Whether `rebuilt`, the last file's rebuilt copy, may replace `path`
  // (DecCheckRebuild under this host's walk limits, offering `passwords`).
  DecRebuildVerdict CheckRebuild(const char* path, const char* rebuilt,
                                 const std::vector<std::string>* passwords = nullptr);
  // What the last file's walk used of its budget.
  DecLimit LastLimit() const { return lastLimit_; }
  uint64_t LastBytes() const { return lastBytes_; }
  uint64_t LastMembers() const { return lastMembers_; }

 private:
  HostIO* shared_ = nullptr;
  IDAPI* api_ = nullptr;
  IDecomposer* decomposer_ = nullptr;
  ToyEngine* toy_ = nullptr;
  bool deleteOnly_ = false;
  // The walk's limits for one file: the bomb bound against its own size.
  DecBudgetLimits LimitsFor(const char* path) const;
  DecBudgetLimits limits_;
  DecLimit lastLimit_ = DecLimit::kNone;
  uint64_t lastBytes_ = 0;
  uint64_t lastMembers_ = 0;
  CDecActionRecord record_;
  bool noteActions_ = true;
};
