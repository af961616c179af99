#include "daemon/decomp/containerscan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <mntent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/text/strings.h"
#include "daemon/decomp/copyback.h"
#include "daemon/decomp/dechost.h"
#include "daemon/decomp/memberfiles.h"
#include "daemon/onaccess/sched/lanes.h"
#include "daemon/runtime/memgiveback.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/vehooks.h"
#include "daemon/filescan/filecallbacks.h"
#include "daemon/filescan/filescan.h"
#include "daemon/filescan/vescanstatus.h"
#include "daemon/scan/scandescriptor.h"
#include "daemon/scan/scanopen.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/rebuild/rebuildcheck.h"
#include "decomposer/core/budget/walkbudget.h"
#include "decomposer/core/faildetail.h"
#include "decomposer/io/deccalls.h"
#include "decomposer/io/handedfile.h"
#include "decomposer/io/idecio.h"

using decomposer::DecErr;

namespace {

constexpr uint32_t kFuseMagic = 0x65735546;
constexpr uint32_t kTracefsMagic = 0x74726163;
constexpr uint32_t kDebugfsMagic = 0x64626720;
constexpr size_t kSinkText = 4096;
constexpr int32_t kStopRequested = -10;
constexpr size_t kDisplayMax = 48;

thread_local ContainerSummary t_summary;
ContainerNotice g_notice = nullptr;
// Said once for as long as the options file stays unreadable.
std::atomic<bool> g_optionsNoticed{false};

// The limit a member's or the walk's failure stands for (VEWALK_LIMIT_*).
uint32_t LimitOf(DECRESULT code) {
  switch (uint32_t(code)) {
    case decomposer::DECERR_WALK_BYTES:
      return VEWALK_LIMIT_BYTES;
    case decomposer::DECERR_WALK_MEMBERS:
      return VEWALK_LIMIT_MEMBERS;
    case decomposer::DECERR_WALK_TIME:
      return VEWALK_LIMIT_TIME;
    case decomposer::DECERR_WALK_BOMB:
      return VEWALK_LIMIT_BOMB;
    case decomposer::DECERR_WALK_DOCUMENT:
      return VEWALK_LIMIT_DOCUMENT;
    case decomposer::DECERR_TREE_TOO_DEEP:
      return VEWALK_LIMIT_NESTING;
    case decomposer::DECERR_CHILD_SIZE_LIMIT:
    case decomposer::DECERR_DATA_FILE_TOO_LARGE:
    case decomposer::DECERR_OBJECT_TOO_LARGE_TYPE:
      return VEWALK_LIMIT_MEMBER_SIZE;
    case decomposer::DECERR_CHILD_RATIO_LIMIT:
      return VEWALK_LIMIT_RATIO;
    default:
      return 0;
  }
}
uint32_t BudgetLimitOf(DecLimit hit) {
  switch (hit) {
    case DecLimit::kBytes:
      return VEWALK_LIMIT_BYTES;
    case DecLimit::kMembers:
      return VEWALK_LIMIT_MEMBERS;
    case DecLimit::kTime:
      return VEWALK_LIMIT_TIME;
    case DecLimit::kBomb:
      return VEWALK_LIMIT_BOMB;
    case DecLimit::kNone:
      break;
  }
  return 0;
}
// Containers being walked now: the shared spill directory is emptied only
// when the last one ends, never under another thread's spilled members.
std::atomic<int> g_activeWalks{0};

// "<temp>/dec": made 0700 when missing, then trusted only as a directory of
// root's with no access for others, opened without following a link.
int OpenDecDirectory(const std::string& dir) {
  mkdir(dir.c_str(), 0700);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The engine's temporary directory and the decomposer's "dec" below it,
// held open between container walks instead of looked up by path (two
// mkdir and an open) for each: made sure of (made again when it is gone)
// once per scan, and on access through the held descriptor before each
// container. A set loaded or freed empties the temporary directory: what
// was held of it before is then made sure of again.
struct HeldDecDirectory {
  std::string temp;
  uint32_t generation = 0;  // VeTempDirGeneration() when it was opened
  kor::UniqueFd fd;         // "<temp>/dec"
  std::mutex listing;       // guards `stream`
  DIR* stream = nullptr;    // a listing of it on a descriptor of its own
  ~HeldDecDirectory() {
    if (stream) closedir(stream);
  }
  std::string Path() const { return temp + "/dec"; }
};

std::mutex g_heldMutex;
std::shared_ptr<HeldDecDirectory> g_held;  // under g_heldMutex

// The calling thread's scan (ScanWorkDirectoryScope): whether it has made
// sure of the directory yet.
thread_local bool t_inScan = false;
thread_local bool t_madeSure = false;

// The type of the file system of the last device a scan's classification
// looked at: the files of a tree lie on few, and a device number names one
// mounted file system for as long as it stays mounted, which a scan's
// length does not outlast. Kept for the calling thread's scan only.
struct FileSystemSeen {
  bool valid = false;
  dev_t device = 0;
  bool typed = false;
  uint32_t type = 0;
};
thread_local FileSystemSeen t_fileSystem;

// The decomposer's file count when its directory was last emptied, and the
// walks since: a walk that made no file there leaves nothing to empty,
// though every so often the directory is emptied anyway.
std::atomic<uint64_t> g_emptiedAtCount{0};
std::atomic<uint32_t> g_walksSinceEmptied{0};
constexpr uint32_t kEmptyAtLeastEvery = 256;

// Whether the calling thread's last walk may have grown its heap: it wrote
// files, or read or made more than this many bytes. What a small file's
// walk holds is bounded by that size, far below the growth that makes a
// give-back; such a walk is not worth the look at how much the process
// holds.
thread_local bool t_walkMayHaveGrown = false;
constexpr uint64_t kSmallWalkBytes = 64 * 1024;

bool StillThere(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The held directory for a walk under `temp`; null when "<temp>/dec" cannot
// be had, with *noTemp set when `temp` itself cannot.
std::shared_ptr<HeldDecDirectory> HoldDecDirectory(const char* temp, bool check, bool* noTemp) {
  const uint32_t generation = VeTempDirGeneration();
  std::lock_guard<std::mutex> lock(g_heldMutex);
  if (g_held && g_held->temp == temp && g_held->generation == generation && (!check || StillThere(g_held->fd.get())))
    return g_held;
  if (mkdir(temp, 0700) != 0 && errno != EEXIST) {
    *noTemp = true;
    return nullptr;
  }
  auto held = std::make_shared<HeldDecDirectory>();
  held->temp = temp;
  held->generation = generation;
  held->fd = kor::UniqueFd(OpenDecDirectory(held->Path()));
  if (!held->fd.valid()) return nullptr;
  g_held = held;
  return held;
}

// Removes everything in the decomposer's directory through its descriptor:
// names inside are never followed as paths.
void EmptyDirectory(HeldDecDirectory& held) {
  std::lock_guard<std::mutex> lock(held.listing);
  const uint64_t made = DecDiskFilesMade();
  if (made == g_emptiedAtCount.load() && ++g_walksSinceEmptied < kEmptyAtLeastEvery) return;
  g_walksSinceEmptied = 0;
  g_emptiedAtCount = made;
  if (!held.stream) {
    int fd = fcntl(held.fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    held.stream = fdopendir(fd);
    if (!held.stream) {
      close(fd);
      return;
    }
  }
  rewinddir(held.stream);
  while (dirent* e = readdir(held.stream)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(held.fd.get(), e->d_name, 0) != 0 && errno == EISDIR) unlinkat(held.fd.get(), e->d_name, AT_REMOVEDIR);
  }
}

std::string Cut(const std::string& name, size_t keep) { return name.substr(0, keep) + "..."; }

// The gzip family's engine: its member is named after the container (its
// whole path, for a file of its own) less the suffix.
constexpr uint32_t kGzipContainerType = 7;

// How a member is named in display paths: by its name in the container; a
// member of the gzip family by that name's last component, never by the
// path of the file that holds it.
std::string DisplayName(const char* name, IDecContainerObjectEx* parent) {
  uint32_t type = 0;
  if (!parent || parent->GetContainerType(&type) < 0 || type != kGzipContainerType) return name;
  const char* slash = strrchr(name, '/');
  return slash && slash[1] ? slash + 1 : name;
}

}  // namespace

std::string ContainerDisplayPath(const std::vector<std::string>& chain) {
  if (chain.empty()) return "";
  std::string full;
  for (const std::string& name : chain) full += ">>" + (name.size() >= 49 ? Cut(name, 8) : name);
  if (full.size() < 49) return full;
  const std::string& current = chain.back();
  std::string ancestors;
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    ancestors += ">>" + (chain[i].size() > 11 ? Cut(chain[i], 8) : chain[i]);
  }
  if (ancestors.size() <= kDisplayMax) return ancestors + ">>" + (current.size() > kDisplayMax ? Cut(current, 8) : current);
  std::string last;
  for (size_t i = 0; i + 1 < chain.size(); ++i) last += ">>...";
  return last + ">>" + (current.size() >= 49 ? Cut(current, 8) : current);
}

bool IsGvfsFuseMount(const char* realPath, const char* mountTable) {
  FILE* f = setmntent(mountTable, "re");
  if (!f) return true;
  struct mntent entry;
  char buffer[4096];
  size_t best = 0;
  std::string bestType;
  size_t pathLength = strlen(realPath);
  while (getmntent_r(f, &entry, buffer, sizeof buffer)) {
    if (!entry.mnt_type || !*entry.mnt_type || !entry.mnt_dir || !*entry.mnt_dir) continue;
    size_t n = strlen(entry.mnt_dir);
    if (n <= best || n > pathLength || strncmp(realPath, entry.mnt_dir, n) != 0) continue;
    if (entry.mnt_dir[n - 1] != '/' && realPath[n] != 0 && realPath[n] != '/') continue;
    best = n;
    bestType = entry.mnt_type;
  }
  endmntent(f);
  return best > 0 && strcasecmp(bestType.c_str(), "fuse.gvfs-fuse-daemon") == 0;
}

namespace {

bool PseudoFileSystem(uint32_t type) {
  return type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC || type == kTracefsMagic || type == kDebugfsMagic;
}

// The classification by the file's path, each step on the path: what a file
// that cannot be opened is answered (and traced) with.
uint8_t ClassifyByPath(const char* path) {
  char real[PATH_MAX];
  if (!path || !realpath(path, real)) {
    VeTrace(kTraceScan, "Ignored archive: %s", path ? path : "");
    return 0;
  }
  struct statfs fs {};
  bool typed = statfs(real, &fs) == 0;
  uint32_t type = typed ? uint32_t(fs.f_type) : 0;
  if (PseudoFileSystem(type) || ((type == kFuseMagic || !typed) && IsGvfsFuseMount(real))) {
    VeTrace(kTraceScan, "Ignored archive: %s", path);
    return 0;
  }
  return 0;  // it cannot be opened
}

}  // namespace

namespace {

// The classification of the file `fd` holds (`path` names it in the traces
// and, where the mount table must decide, is looked up when `byPath`).
uint8_t ClassifyDescriptor(int fd, const char* path, bool byPath) {
  // The status the scan took when it opened the file, else a look now.
  struct stat st {};
  const bool examined = KnownScanDescriptor(fd, &st) || fstat(fd, &st) == 0;
  bool typed = false;
  uint32_t type = 0;
  if (t_inScan && examined && t_fileSystem.valid && t_fileSystem.device == st.st_dev) {
    typed = t_fileSystem.typed;
    type = t_fileSystem.type;
  } else {
    struct statfs fs {};
    typed = fstatfs(fd, &fs) == 0;
    type = typed ? uint32_t(fs.f_type) : 0;
    if (t_inScan && examined) t_fileSystem = FileSystemSeen{true, st.st_dev, typed, type};
  }
  if (PseudoFileSystem(type)) {
    VeTrace(kTraceScan, "Ignored archive: %s", path);
    return 0;
  }
  if (type == kFuseMagic || !typed) {
    char real[PATH_MAX];
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (!realpath(byPath ? path : self, real) || IsGvfsFuseMount(real)) {
      VeTrace(kTraceScan, "Ignored archive: %s", path);
      return 0;
    }
  }
  if (!examined || !S_ISREG(st.st_mode)) return 0;
  // A regular file that says it holds four bytes holds them; one that says
  // less (some file systems tell no size) is read to find out.
  if (st.st_size >= 4) return 0x81;
  char head[512];
  // pread: a descriptor shared with the device keeps its offset.
  ssize_t n = pread(fd, head, sizeof head, 0);
  return n >= 4 ? 0x81 : 0;
}

}  // namespace

uint8_t ContainerClassifyFile(const char* path) {
  // Never blocks on a FIFO or follows a planted link: regular files only.
  // The file is looked at through its descriptor: the type of its file
  // system from there, and its real path (a lookup of every component) only
  // where the mount table must decide.
  int fd = path ? OpenRegularAt(AT_FDCWD, path, O_RDONLY | O_NONBLOCK, nullptr) : -1;
  if (fd < 0) return ClassifyByPath(path);
  kor::UniqueFd file(fd);
  return ClassifyDescriptor(fd, path, true);
}

uint8_t ContainerClassifyOpened(int fd, const char* path) {
  if (fd < 0) return ContainerClassifyFile(path);
  return ClassifyDescriptor(fd, path ? path : "", false);
}

namespace {

class CMyEventSink : public CDecEventSink {
 public:
  CMyEventSink(ScanStatus* status, THREAT_CAT_SETTINGS* settings, uint32_t maxDepth)
      : status_(status), settings_(settings), maxDepth_(maxDepth) {}

  DECRESULT OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) override;
  DECRESULT OnChildFound(IDecContainerObjectEx* parent, uint32_t kind, const char* name, uint32_t,
                         uint8_t* extract) override;
  DECRESULT OnChildFoundEx(IDecContainerObjectEx* parent, uint32_t kind, const char* name, uint32_t,
                           uint32_t charset, uint8_t* extract) override {
    return OnChildFound(parent, kind, name, charset, extract);
  }
  DECRESULT OnChildError(IDecContainerObjectEx*, DECRESULT error, const char* name, uint8_t* flag) override {
    NoteError(error);
    VeTrace(kTraceScan, "Cannot extract \"%s\": %s", name ? name : "", DecErrText(uint32_t(error)));
    if (flag) *flag = 1;
    return 0;
  }
  DECRESULT OnChildErrorEx(IDecContainerObjectEx* parent, DECRESULT error, const char* name, uint32_t,
                           uint8_t* flag) override {
    return OnChildError(parent, error, name, flag);
  }
  DECRESULT OnEngineError(IDecContainerObjectEx* object, DECRESULT error, uint16_t* action, char* name) override {
    NoteError(error);
    if (action) *action = 0;
    if (name) name[0] = 0;
    // An engine that failed on an infected member found no members that
    // hold its threat: the member is answered now.
    if (PendingIs(object) && status_->memberRisks == pending_.back().risksBefore) {
      ReportPending(pending_.back(), true);
      if (action) *action = status_->resultWord;
    }
    return 0;
  }
  DECRESULT OnObjectNotHandled(IDecContainerObjectEx* object, uint16_t* action, char* name) override;
  DECRESULT OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) override;
  // The file's members are walked: what remains is its engine's rebuild.
  DECRESULT OnContainerEnd(IDecContainerObjectEx* object, DECRESULT) override {
    uint32_t depth = 1;
    if (object && object->GetDepth(&depth) >= 0 && depth == 0) walkEnded_ = std::chrono::steady_clock::now();
    return 0;
  }
  bool Stopped() const { return stopped_; }
  std::chrono::steady_clock::time_point WalkEnded() const { return walkEnded_; }

 private:
  void NoteError(DECRESULT error) {
    const uint32_t limit = LimitOf(error);
    t_summary.limits |= limit;
    std::string detail = DecTakeFailureDetail();
    if (t_summary.firstCode == 0) {
      t_summary.firstCode = error;
      t_summary.firstDetail = std::move(detail);
    }
    // A budget ends the walk of the whole file, which is then reported once
    // for its budget: it is no member's extraction error.
    if (limit & VEWALK_BUDGETS) return;
    ++t_summary.unscanned;
    if (status_ && status_->request) ++status_->request->dwExtractionErrors;
  }
  // A member found infected, reported once the decomposer knows whether it
  // holds members of its own.
  // A member that cannot be acted on where it lies (its container cannot
  // be rebuilt) but whose enclosing member can leave its own container
  // (the decomposer's delete scope): acting on the member removes that
  // enclosing member whole, its bytes kept in the store first.
  struct DeleteScope {
    std::string dataFile;     // the enclosing member's data file
    std::string displayPath;  // its place in the container (">>a>>b")
  };
  struct PendingMember {
    IDecContainerObjectEx* object;
    uint32_t risksBefore;  // the walk's member risks before its own members
    bool reported;
    uint32_t canModify, canReplace, canDelete;
    std::string name, dataFile, displayPath;
    DeleteScope scope;
  };
  bool PendingIs(IDecContainerObjectEx* object) const {
    return !pending_.empty() && pending_.back().object == object && !pending_.back().reported;
  }
  bool SkipMember(const char* name);
  int32_t ScanMember(IDecContainerObjectEx* object, const char* name, const char* dataFile);
  int32_t RunMemberScan(const char* name, const char* dataFile, bool hold);
  void ReportPending(PendingMember& member, bool canChange);
  DeleteScope FindDeleteScope(IDecContainerObjectEx* object, const std::vector<std::string>& chain);

  std::vector<PendingMember> pending_;
  std::chrono::steady_clock::time_point walkEnded_ = std::chrono::steady_clock::now();
  ScanStatus* status_;
  THREAT_CAT_SETTINGS* settings_;
  uint32_t maxDepth_;
  bool childSeen_ = false;
  bool keepNext_ = false;
  bool stopped_ = false;
  char displayPath_[kSinkText] = {};
  DeleteScope scope_;  // the current member's (empty when it has none)
  char memberName_[kSinkText] = {};
  char dataFileText_[kSinkText] = {};
};

// The daemon's notify callback reads member reports as the record of a
// finding: its application context and the member's name.
_VEVIRUSINFO MemberReport(ScanStatus* status, const char* name) {
  _VEVIRUSINFO report{};
  report.wSize = kVeVirusInfoSize;
  report.scanStatus = status->part;
  report.scanStatus.threatDetails.memberName = name;
  report.appContext = status->request ? status->request->appContext : 0;
  return report;
}

// The threat details of a member's reports. A member whose container its
// engine can rebuild (the decomposer object lets it be changed, replaced or
// deleted) is acted on itself: cleaned, deleted or quarantined, and the
// container rebuilt around it. A member of a container that cannot be
// rebuilt is deferred: what its detection asks of the container is only
// requested, and the container's summary carries it out once the walk has
// ended.
ThreatDetails MemberDetails(const ScanStatus& status, const char* memberName) {
  ThreatDetails details{};
  details.memberName = memberName;
  details.cleanPermitted = status.canModify ? 1 : 0;
  details.deletePermitted = status.canDelete ? 1 : 0;
  details.deferred = status.canModify || status.canReplace || status.canDelete ? 0 : 1;
  details.backupBeforeClean = status.request && status.request->dwBackupBeforeClean ? 1 : 0;
  return details;
}

// After a member's reports: the callback's outcome becomes the answer given
// to the decomposer for the member (unless the member was repaired on the
// adapter's own request), and what falls to the container is noted.
void AnswerForMember(ScanStatus* status) {
  constexpr uint16_t kMemberChanged = 1, kMemberDelete = 3;
  const ThreatDetails& details = status->part.threatDetails;
  if (status->resultWord) return;
  if (details.memberStatus == 1) {
    status->resultWord = kMemberChanged;
    ++status->membersCleaned;
  } else if (details.memberStatus == 3) {
    status->resultWord = kMemberDelete;
    ++status->membersDeleted;
  } else if (details.quarantine) {
    status->quarantineRequested = true;
  }
}

bool CMyEventSink::SkipMember(const char* name) {
  if (!name || !*name) return true;
  size_t n = strlen(name);
  if (name[n - 1] == '/') return false;
  bool skip = false;
  VeHandleRecord* handle = status_->handle;
  if (handle && handle->cbNotify) {
    _VEVIRUSINFO report = MemberReport(status_, name);
    skip = handle->cbNotify(VENOTIFY_SKIP_MEMBER, &report) != 0;
  }
  VeTrace(kTraceScan, "%s %s", skip ? "SkipFile" : "DecompFile", name);
  return skip;
}

// A member is scanned first only to see whether it holds a threat. A clean
// member is done with. An infected one is reported once the decomposer knows
// what it is: at once when no engine opens it (its answer then given with
// the object-not-handled answer, or with an engine's failure); when it is a
// container, after its members: not at all when they held the threat (their
// answers rebuilt it), else with no change left to ask of it (its stored
// bytes show the threat of a member, say, that could not be read). Reporting
// it first would act on the whole member (delete a TAR from its gzip file)
// before its own members were looked at.
int32_t CMyEventSink::ScanMember(IDecContainerObjectEx* object, const char* name, const char* dataFile) {
  status_->resultWord = 0;
  status_->part.dwRepair[0] = 0;
  size_t n = strlen(name);
  if (n && (name[n - 1] == '/' || name[n - 1] == '\\')) {
    if (status_->seenCount) --status_->seenCount;
    VeTrace(kTraceScan, "Skipping (and considering it as scanned) \"%s\" in container \"%s\" since it is a directory",
            name, status_->containerName ? status_->containerName : "");
    return VEOK;
  }
  VeHandleRecord* handle = status_->handle;
  if (handle && handle->cbNotify) {
    _VEVIRUSINFO report = MemberReport(status_, displayPath_[0] ? displayPath_ + 2 : name);
    if (handle->cbNotify(VENOTIFY_SCANNING_MEMBER, &report) != 0) {
      VeTrace(kTraceScan, "%s (%s) %s", dataFile, name, "aborted");
      return kStopRequested;
    }
  }
  int32_t r = RunMemberScan(name, dataFile, true);
  ++t_summary.scanned;
  VeTrace(kTraceScan, "%s (%s) %s", dataFile, name, "scanned");
  if (status_->heldThreat)
    pending_.push_back(PendingMember{object, status_->memberRisks, false, status_->canModify, status_->canReplace,
                                     status_->canDelete, name, dataFile, displayPath_, scope_});
  return r;
}

// One scan of a member through its data file. With `hold` its reports are
// held back (status_->heldThreat says whether there were any); without, they
// go to the callback and the callback's outcome becomes the member's answer.
int32_t CMyEventSink::RunMemberScan(const char* name, const char* dataFile, bool hold) {
  status_->resultWord = 0;
  status_->part.dwRepair[0] = 0;
  status_->fileContext = MakeDefaultFileContext(dataFile);
  // Long member names are cut to the records' sizes.
  SafeStrCopy(memberName_, name, sizeof memberName_);
  SafeStrCopy(status_->memberNameCopy, name, sizeof status_->memberNameCopy);
  status_->memberWord = 1;
  status_->memberByte = 1;
  if (status_->request) status_->request->dwMemberFlag = 1;
  // Reports name the member by its place in the container and say what
  // may be done to it there.
  ThreatDetails& details = status_->part.threatDetails;
  const ThreatDetails previous = details;
  // A member removed with the member that encloses it is reported by it:
  // the item made of it holds the enclosing member whole.
  const bool scoped = !scope_.dataFile.empty();
  details = MemberDetails(*status_, scoped ? scope_.displayPath.c_str() + 2
                                    : displayPath_[0] ? displayPath_ + 2
                                                      : memberName_);
  status_->part.memberFile = scoped ? scope_.dataFile.c_str() : dataFile;
  status_->holdReports = hold;
  status_->heldThreat = false;
  // The scan that reports follows the one that looked: it counts once.
  status_->uncountedScan = !hold;
  const uint32_t reportsBefore = status_->memberThreats;
  int32_t r = int32_t(VeScanMember(status_, settings_));
  if (status_->memberThreats != reportsBefore) AnswerForMember(status_);
  status_->holdReports = false;
  status_->uncountedScan = false;
  details = previous;
  status_->part.memberFile = nullptr;
  status_->memberWord = 0;
  status_->memberByte = 0;
  return r;
}

void CMyEventSink::ReportPending(PendingMember& member, bool canChange) {
  member.reported = true;
  status_->canModify = canChange ? member.canModify : 0;
  status_->canReplace = canChange ? member.canReplace : 0;
  status_->canDelete = canChange ? member.canDelete : 0;
  SafeStrCopy(displayPath_, member.displayPath.c_str(), sizeof displayPath_);
  scope_ = canChange ? member.scope : DeleteScope();
  RunMemberScan(member.name.c_str(), member.dataFile.c_str(), false);
  scope_ = DeleteScope();
}

// The member's delete scope, when it cannot be changed, replaced or
// deleted where it lies: the enclosing member (below the top file) that
// the decomposer deletes in its place, as long as the container holding
// that one may be rebuilt without it.
CMyEventSink::DeleteScope CMyEventSink::FindDeleteScope(IDecContainerObjectEx* object,
                                                         const std::vector<std::string>& chain) {
  DeleteScope scope;
  uint8_t found = 0;
  uint32_t depth = 0;
  if (object->GetDeleteScope(&found, &depth) < 0 || !found || depth == 0 || depth > chain.size()) return scope;
  IDecObject* walk = object;
  uint32_t at = 0;
  while (walk && walk->GetDepth(&at) >= 0 && at > depth) {
    IDecObject* parent = nullptr;
    if (walk->GetParent(&parent) < 0) return scope;
    walk = parent;
  }
  if (!walk || at != depth) return scope;
  auto* enclosing = static_cast<IDecContainerObjectEx*>(walk);
  IDecObject* holder = nullptr;
  uint8_t canDelete = 0, rebuilt = 0;
  enclosing->GetCanDelete(&canDelete);
  if (!canDelete || enclosing->GetParent(&holder) < 0 || !holder ||
      static_cast<IDecContainerObjectEx*>(holder)->GetCanReplace(&rebuilt) < 0 || !rebuilt)
    return scope;
  char dataFile[kDecNameSize] = {};
  uint32_t size = sizeof dataFile;
  if (enclosing->GetDataFile(dataFile, &size) < 0 || !dataFile[0]) return scope;
  scope.dataFile = dataFile;
  scope.displayPath = ContainerDisplayPath(std::vector<std::string>(chain.begin(), chain.begin() + depth));
  return scope;
}

DECRESULT CMyEventSink::OnObjectNotHandled(IDecContainerObjectEx* object, uint16_t* action, char* name) {
  if (action) *action = 0;
  if (name) name[0] = 0;
  if (PendingIs(object)) {
    ReportPending(pending_.back(), true);
    if (action) *action = status_->resultWord;
  }
  return 0;
}

DECRESULT CMyEventSink::OnObjectEnd(IDecContainerObjectEx* object, DECRESULT result) {
  if (pending_.empty() || pending_.back().object != object) return result;
  PendingMember member = std::move(pending_.back());
  pending_.pop_back();
  if (member.reported) return result;
  if (status_->memberRisks > member.risksBefore) {
    VeTrace(kTraceScan, "%s: its members held what was found", member.name.c_str());
    return result;
  }
  ReportPending(member, false);
  return result;
}

DECRESULT CMyEventSink::OnObjectBegin(IDecContainerObjectEx* object, uint16_t* action, char* name, uint8_t* process) {
  if (action) *action = 0;
  if (name) name[0] = 0;
  if (!status_) {
    if (process) *process = 0;
    return DecErr(decomposer::DECERR_GENERIC);
  }
  uint32_t depth = 0;
  object->GetDepth(&depth);
  uint8_t canModify = 0, canReplace = 0, canDelete = 0;
  object->GetCanModify(&canModify);
  object->GetCanReplace(&canReplace);
  object->GetCanDelete(&canDelete);
  status_->canModify = canModify;
  status_->canReplace = canReplace;
  if (!childSeen_) {
    status_->canDelete = canDelete;
    status_->displayPath = displayPath_;
    status_->memberName = memberName_;
    status_->dataFileText = dataFileText_;
    status_->actionState = 2;
    status_->scannedCount = 0;
    status_->seenCount = 0;
    if (process) *process = 1;
    return 0;
  }
  status_->canDelete = keepNext_ ? 0 : canDelete;
  keepNext_ = false;
  scope_ = DeleteScope();
  status_->depth = depth;
  char dataFile[kDecNameSize] = {};
  uint32_t size = sizeof dataFile;
  object->GetDataFile(dataFile, &size);
  snprintf(dataFileText_, sizeof dataFileText_, "%s", dataFile);
  // The chain: this object's name and its ancestors below the top file.
  std::vector<std::string> chain;
  IDecObject* walk = object;
  for (uint32_t i = 0; i < depth && walk; ++i) {
    char text[kDecNameSize] = {};
    uint32_t textSize = sizeof text, charset = 0;
    auto* container = static_cast<IDecContainerObjectEx*>(walk);
    container->GetName(text, &textSize, &charset);
    IDecObject* parent = nullptr;
    const bool parentKnown = container->GetParent(&parent) >= 0;
    chain.insert(chain.begin(), DisplayName(text, parentKnown ? static_cast<IDecContainerObjectEx*>(parent) : nullptr));
    if (!parentKnown) break;
    walk = parent;
  }
  snprintf(displayPath_, sizeof displayPath_, "%s", ContainerDisplayPath(chain).c_str());
  // A member of a container that cannot be rebuilt may still go with the
  // member that encloses it: it may be deleted then (its answer a delete,
  // which its container's engine passes up to that member's).
  if (!canModify && !canReplace && !status_->canDelete) {
    scope_ = FindDeleteScope(object, chain);
    if (!scope_.dataFile.empty()) status_->canDelete = 1;
  }
  if (depth > maxDepth_) {
    if (process) *process = 1;
    return 0;
  }
  char objectName[kDecNameSize] = {};
  uint32_t nameSize = sizeof objectName, charset = 0;
  object->GetName(objectName, &nameSize, &charset);
  int32_t r = ScanMember(object, objectName, dataFile);
  if (r == kStopRequested) stopped_ = true;
  uint32_t state = status_->actionState;
  if (stopped_ || state == 1 || state == 4 || state == 16) {
    if (process) *process = 0;
    return DecErr(decomposer::DECERR_GENERIC);
  }
  if (action) *action = status_->resultWord;
  if (process) *process = 1;
  return 0;
}

DECRESULT CMyEventSink::OnChildFound(IDecContainerObjectEx* parent, uint32_t kind, const char* name, uint32_t,
                                     uint8_t* extract) {
  childSeen_ = true;
  if (!extract) return DecErr(decomposer::DECERR_INVALID_PARAMS);
  *extract = 0;
  if (!status_) return DecErr(decomposer::DECERR_GENERIC);
  uint32_t depth = 0;
  parent->GetDepth(&depth);
  if (depth < maxDepth_) {
    if (kind == 14) keepNext_ = true;
    if (!SkipMember(name)) {
      *extract = 1;
      ++status_->seenCount;
    }
  } else if (!name || !*name || name[strlen(name) - 1] != '/') {
    // A member deeper than the scan's depth is not scanned; the file's
    // scan says so (it is not omitted: the depth is the administrator's).
    t_summary.limits |= VEWALK_LIMIT_DEPTH;
  }
  return 0;
}

// The rebuilt container as the walk left it in the decomposer's file
// system, read through the shared IO (the walk that made it has ended: no IO
// is current on this thread).
class ReplacementReader {
 public:
  explicit ReplacementReader(const char* path) : io_(SharedDecIO()), in_(io_ ? io_->fopen(path, "rb") : nullptr) {}
  ~ReplacementReader() {
    if (in_) io_->fclose(in_);
  }
  ReplacementReader(const ReplacementReader&) = delete;
  ReplacementReader& operator=(const ReplacementReader&) = delete;
  ContentReader Reader() {
    return [this](void* buffer, size_t size) -> ssize_t {
      if (!in_) return -1;
      size_t n = io_->fread(buffer, 1, size, in_);
      if (n == 0 && io_->ferror(in_)) return -1;
      return static_cast<ssize_t>(n);
    };
  }

 private:
  IDecIO* io_;
  DecFile in_;
};

// Before a rebuilt container replaces the file, the daemon keeps a backup of
// the file when the scan backs up what it cleans: no change of a container
// destroys the only copy of it. False when the backup was asked for and not
// made.
bool BackUpContainer(ScanStatus* status) {
  VEFILEINFO* request = status->request;
  VeHandleRecord* handle = status->handle;
  if (!request || !request->dwBackupBeforeClean || !handle || !handle->cbNotify) return true;
  _VEVIRUSINFO report = MemberReport(status, nullptr);
  report.dwVirusType = VEVIRUS_FILE | VEVIRUS_COMPRESSED;
  report.dwVirusID = status->firstThreatId;
  SafeStrCopy(report.szVirusName, status->firstThreat, sizeof report.szVirusName);
  report.scanStatus.threatDetails = ThreatDetails{};
  report.scanStatus.threatDetails.aggregate = 1;
  if (handle->cbNotify(VENOTIFY_BACKUP_CONTAINER, &report) != 0) {
    VeTrace(kTraceError, "No backup of %s: it is not replaced", status->part.filePath ? status->part.filePath : "");
    return false;
  }
  status->backupItem = report.scanStatus.threatDetails.itemNumber;
  return true;
}

// Content types that some engine opens. Plain text (33) is not among
// them: the scanning engine reads it as it stands.
bool OpensAsContainer(uint32_t type) {
  if (type == 0 || type == 33) return false;
  for (uint32_t kind : {8u, 15u, 23u, 40u, 43u}) {
    if (type == kind) return true;
  }
  uint32_t count = 0;
  const decomposer::DecEngineInfo* engines = decomposer::DecEngineTable(&count);
  for (uint32_t i = 0; i < count; ++i) {
    // The identification engine and AMG take no object of their own.
    if (engines[i].id == type) return type != 10 && type != 1;
  }
  return false;
}

// Starts the slot's decomposer from the options file; without it (missing
// or unreadable), from the identification engine alone, having told the
// daemon once. A slot started so starts afresh once the file is back.
bool StartSlot(DecScanSlot& slot, const std::string& decDir) {
  std::lock_guard<std::recursive_mutex> lock(DecomposerMutex());
  if (slot.started && slot.sdk.IdentifyOnly() && access(DecOptionsPath().c_str(), R_OK) == 0) {
    // Only this slot: the others may be walking.
    slot.sdk.Release();
    slot.started = false;
  }
  if (slot.started) return true;
  if (slot.sdk.Init(decDir.c_str())) {
    g_optionsNoticed = false;
    slot.started = true;
    return true;
  }
  if (!slot.sdk.OptionsUnreadable() || !slot.sdk.InitIdentifyOnly(decDir.c_str())) return false;
  slot.started = true;
  if (!g_optionsNoticed.exchange(true)) {
    const std::string path = DecOptionsPath();
    const int why = access(path.c_str(), R_OK) == 0 ? 0 : errno;
    const std::string text = "Container scanning is off: files are scanned as they stand, containers are not opened (" +
                             path + ": " + (why ? strerror(why) : "not a valid options file") + ")";
    VeTrace(kTraceError, "%s", text.c_str());
    if (g_notice) g_notice(text.c_str());
  }
  return true;
}

// Without the options file a container is not walked: its scan is not
// complete (DECERR_ENGINE_FILE_MISSING). Any other file is scanned whole.
DECRESULT IdentifyOnly(CDecomposerSDK& sdk, IDecContainerObjectEx* object) {
  CDecEventSink sink;
  uint16_t action = 0;
  char replacement[kDecNameSize] = {};
  DECRESULT rc = sdk.Process(object, &sink, &action, replacement);
  if (replacement[0] && SharedDecIO()) SharedDecIO()->remove(replacement);
  uint32_t type = 0;
  if (object->GetProperty(DECPROP_CONTENT_TYPE, &type) < 0) type = 0;
  if (OpensAsContainer(type)) return DecErr(decomposer::DECERR_ENGINE_FILE_MISSING);
  return rc < 0 ? rc : 0;
}

// Why the rebuilt container did not replace the file, for the container's
// summary line.
void NoteNotRebuilt(ScanStatus* status, const std::string& why) {
  SafeStrCopy(status->rebuildNote, ("not rebuilt: " + why).c_str(), sizeof status->rebuildNote);
}

// The scanned file is now `now` (the rebuilt container, or the file whose
// flags the copy-back put back): the request (a walk that follows checks
// against it) and the daemon (whose actions do) are told.
void NoteScannedFile(ScanStatus* status, const ScannedFileIdentity& now) {
  VEFILEINFO* request = status->request;
  if (!request) return;
  VeFileIdentity& identity = request->identity;
  const bool hadIdentity = identity.valid != 0;
  identity.valid = 1;
  identity.device = now.device;
  identity.inode = now.inode;
  identity.size = now.size;
  identity.modifiedNs = now.modifiedNs;
  identity.changedNs = now.changedNs;
  if (!hadIdentity) {
    identity.root = nullptr;
    identity.prefix = 0;
  }
  VeHandleRecord* handle = status->handle;
  if (!handle || !handle->cbNotify) return;
  VEREPLACEDINFO info{};
  info.wSize = kVeReplacedInfoSize;
  info.appContext = request->appContext;
  info.identity = identity;
  handle->cbNotify(VENOTIFY_FILE_REPLACED, &info);
}

// The walk left a rebuilt container: it replaces the scanned file once a
// backup of the file is kept (when the scan keeps backups). When it cannot
// (the backup, or writing the rebuilt copy, failed) the file stays as it was
// and the container is quarantined whole as one that cannot be rebuilt; when
// the path no longer leads to the scanned file nothing is done to whatever
// it leads to. The summary line says why.
// The check of the rebuilt copy against the original: the walk's
// decomposer and record, and what is left of its budget.
struct RebuildCheck {
  IDecomposer* decomposer;
  const CDecActionRecord* record;
  DecBudgetLimits limits;
};

void CopyBack(const char* path, ScanStatus* status, const ScannedFileIdentity& identity, const char* replacement,
              std::chrono::steady_clock::time_point walkEnded, const RebuildCheck& check) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point rebuilt = Clock::now();
  CopyBackResult copy;
  // Nothing replaces the file unchecked: every member not acted on must be
  // in the rebuilt copy with its name and bytes, every member acted on as
  // the actions left it.
  const DecRebuildVerdict verdict =
      DecCheckRebuild(check.decomposer, SharedDecIO(), path, replacement, *check.record, check.limits);
  const Clock::time_point checked = Clock::now();
  if (!verdict.ok) VeTrace(kTraceError, "Check of rebuilt container %s failed: %s", path, verdict.reason.c_str());
  // A file changed since its walk gets no backup: it is not replaced.
  const bool there = !verdict.ok || IsScannedFileThere(path, identity);
  const bool backedUp = verdict.ok && there && BackUpContainer(status);
  const Clock::time_point backupDone = Clock::now();
  if (!verdict.ok) {
    copy.why = "the rebuilt copy failed its check: " + verdict.reason;
  } else if (!backedUp) {
    copy.why = "no backup of it could be kept";
    if (!there || !IsScannedFileThere(path, identity)) {
      copy.outcome = CopyBackOutcome::kChanged;
      copy.why = "it is not the file that was scanned, or it changed since";
    }
  } else {
    ReplacementReader reader(replacement);
    copy = ReplaceScannedFile(path, identity, reader.Reader());
  }
  const bool copied = copy.outcome == CopyBackOutcome::kReplaced;
  status->rebuildApplied = copied;
  auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  VeTrace(kTraceScan, "Rebuilt container %s: %s (rebuilt %.3f s after its members were walked, checked in %.3f s, "
          "backed up in %.3f s, copied back in %.3f s)", path, copied ? "copied back" : "not copied back",
          seconds(walkEnded, rebuilt), seconds(rebuilt, checked), seconds(checked, backupDone),
          seconds(backupDone, Clock::now()));
  if (copy.now.valid) NoteScannedFile(status, copy.now);
  if (copied) return;
  VeTrace(kTraceError, "Rebuilt container %s not copied back: %s", path, copy.why.c_str());
  status->resultWord = 0;
  status->part.dwRepair[0] = status->part.dwRepair[1] = 0;
  if (copy.outcome == CopyBackOutcome::kChanged) {
    NoteNotRebuilt(status, copy.why);
    return;
  }
  // The members acted on stay in the container, which answers for them;
  // but not for a check the stop cut short (its reads failed): the file is
  // left as it is, to be met again.
  NoteNotRebuilt(status, copy.why);
  if ((status->membersCleaned || status->membersDeleted) && !ScanReadsEnded()) status->quarantineRequested = true;
}

// An on-access walk that ended at a budget or met the ratio test after it
// wrote more than the bomb multiple of the file's own size (the multiple
// of a scan's bomb bound) is a decompression bomb: no real file inflates
// so far, and padding that passes the budget must not hide what follows
// it. Noted among the walk's limits, for which the open is denied.
void NoteOnAccessBomb(IDecomposer* decomposer, const CDecWalkBudget& budget, uint64_t fileSize) {
  if (budget.Hit() == DecLimit::kBomb) {
    // The bound itself ended the walk: with the ratio test on, an on-access
    // walk carries it.
    t_summary.limits |= VEWALK_LIMIT_BOMB;
    return;
  }
  const bool ended = budget.Hit() != DecLimit::kNone || (t_summary.limits & VEWALK_LIMIT_RATIO) != 0;
  const uint64_t multiple = DecBudgetFromOptions(decomposer, false).bombMultiple;
  // What the walk asked for counts, not only what it was given: a solid
  // item's declared size that the byte budget refused whole passes the
  // multiple before a byte of it is decoded.
  if (!ended || multiple == 0 || fileSize > UINT64_MAX / multiple || budget.Asked() <= multiple * fileSize) return;
  t_summary.limits |= VEWALK_LIMIT_BOMB;
}

DECRESULT Decompose(const char* path, HeldDecDirectory* held, ScanStatus* status, THREAT_CAT_SETTINGS* settings) {
  size_t slotIndex = CurrentScanSlot();
  std::unique_lock<std::recursive_mutex> spare(DecomposerMutex(), std::defer_lock);
  if (slotIndex == kDecSpareSlot) spare.lock();
  DecScanSlot& slot = DecScanSlots()[slotIndex];
  if (!held) {
    // No private place for the walk: the container is not walked, and its
    // scan is incomplete, never clean.
    t_summary.limits |= VEWALK_NO_WORKDIR;
    return 500;
  }
  struct Active {
    ~Active() { --g_activeWalks; }
  } active;
  ++g_activeWalks;
  if (!StartSlot(slot, held->Path())) {
    ReleaseAllDecomposerSlots();
    return 500;
  }
  if (slotIndex == kDecSpareSlot) slot.thread = pthread_self();
  uint32_t maxDepth = status->configuredDepth < 4 ? status->configuredDepth : 3;
  // The file that is walked: only it may be replaced by its rebuilt form.
  ScannedFileIdentity identity = status->request && status->request->identity.valid
                                     ? ScannedFileFrom(status->request->identity)
                                     : RecordScannedFile(path);
  // The walk reads the file the scan checked, through its descriptor: a name
  // opened again could lead to another file, a FIFO or a device by now.
  uint32_t reach = kNodeReachOk;
  const VeFileIdentity* scanned = status->request && status->request->identity.valid ? &status->request->identity
                                                                                       : nullptr;
  // The opened file the device handed over, while it is the file the scan
  // is about (not once its rebuilt form replaced it): whatever its name
  // shows now.
  // The descriptor the scan holds serves once it shows the scanned file:
  // the decomposer reads it as it is, at offsets of its own, with the
  // status the scan took, so the file is neither opened nor looked at
  // again. (Under its /proc/self/fd name, which a read from anywhere else,
  // another thread's, opens anew.)
  const int opened = status->request ? status->request->fd : -1;
  kor::UniqueFd file;
  int walked = -1;
  struct stat st {};
  if (opened >= 0 && scanned) {
    if ((KnownScanDescriptor(opened, &st) || fstat(opened, &st) == 0) && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_dev) == scanned->device && static_cast<uint64_t>(st.st_ino) == scanned->inode)
      walked = opened;
  }
  if (walked < 0) {
    file = kor::UniqueFd(OpenScanFile(path, scanned != nullptr, scanned ? scanned->device : 0,
                                      scanned ? scanned->inode : 0, &reach));
    walked = file.get();
    if (walked >= 0 && fstat(walked, &st) != 0) walked = -1;
  }
  if (walked < 0) {
    NoteScanReachFault(reach);
    VeTrace(kTraceError, "Container %s not walked: %s", path,
            reach != kNodeReachOk ? NodeReachText(reach) : strerror(errno));
    return -1;
  }
  char dataFile[48];
  snprintf(dataFile, sizeof dataFile, "/proc/self/fd/%d", walked);
  struct stat64 handedStatus {};
  handedStatus.st_dev = st.st_dev;
  handedStatus.st_ino = st.st_ino;
  handedStatus.st_mode = st.st_mode;
  handedStatus.st_nlink = st.st_nlink;
  handedStatus.st_uid = st.st_uid;
  handedStatus.st_gid = st.st_gid;
  handedStatus.st_rdev = st.st_rdev;
  handedStatus.st_size = st.st_size;
  handedStatus.st_blksize = st.st_blksize;
  handedStatus.st_blocks = st.st_blocks;
  handedStatus.st_atim = st.st_atim;
  handedStatus.st_mtim = st.st_mtim;
  handedStatus.st_ctim = st.st_ctim;
  std::optional<DecHandedFileScope> handed;
  if (!ScanDescriptorReadsPlainly(walked)) handed.emplace(dataFile, walked, handedStatus);
  CMyEventSink sink(status, settings, maxDepth);
  IDecContainerObjectEx* object = slot.sdk.NewObject(path, dataFile);
  if (!object) return -1;
  if (slot.sdk.IdentifyOnly()) {
    DECRESULT rc = IdentifyOnly(slot.sdk, object);
    slot.sdk.DeleteObject(object);
    if (g_activeWalks.load() == 1) EmptyDirectory(*held);
    return rc;
  }
  uint16_t result = 0;
  char replacement[kDecNameSize] = {};
  // What became of each member, for the check of the rebuilt copy.
  CDecActionRecord record;
  // The whole file's budget, which the decomposer keeps while it walks:
  // on access also a time, within the device's deadline and the lane's.
  const bool onAccess = status->request && status->request->dwOnAccess;
  DecBudgetLimits limits = DecBudgetFromOptions(slot.sdk.Decomposer(), onAccess);
  // The bomb bound is a multiple of the file's own size.
  limits.fileSize = identity.size;
  if (!identity.valid) limits.bombMultiple = 0;
  const uint64_t capMillis = limits.millis;
  // The scan's own lane (the plain read took it first), else one of its own.
  std::optional<OnAccessLane> ownLane;
  OnAccessLane* lane = nullptr;
  if (onAccess) {
    NoteOnAccessWalkCap(capMillis);
    lane = CurrentOnAccessLane();
    if (!lane) lane = &ownLane.emplace(status->request->dwOpenerUid);
    OnAccessWalkTime(&limits, status->request->qwDeadlineNs, MonotonicNowNs(), lane->Long());
  }
  CDecWalkBudget budget(limits);
  DECRESULT rc;
  const uint64_t filesBefore = DecDiskFilesMade();
  {
    DecBudgetScope scope(&budget);
    DecActionRecordScope noting(&record);
    rc = slot.sdk.Process(object, &sink, &result, replacement);
  }
  t_walkMayHaveGrown = budget.Asked() > kSmallWalkBytes || DecDiskFilesMade() != filesBefore ||
                       static_cast<uint64_t>(st.st_size) > kSmallWalkBytes;
  if (onAccess && identity.valid) NoteOnAccessBomb(slot.sdk.Decomposer(), budget, identity.size);
  // The budget that ended the walk is among its limits, whatever error the
  // engine that met it passed on.
  t_summary.limits |= BudgetLimitOf(budget.Hit());
  if (budget.Hit() != DecLimit::kNone) {
    VeTrace(kTraceScan, "Walk of %s ended: %s (%llu bytes, %llu members%s)", path, DecLimitText(budget.Hit()),
            static_cast<unsigned long long>(budget.Bytes()), static_cast<unsigned long long>(budget.Members()),
            lane && !lane->Long() ? ", short lane" : "");
  }
  // Cut by what other opens cost, not by the file: the caller never takes
  // it as a budget's answer.
  if (onAccess && OnAccessCutByLoad(budget, capMillis)) t_summary.limits |= VEWALK_LOAD_CUT;
  ownLane.reset();
  if (rc != 0) {
    status->depth = 0;
    status->part.dwRepair[0] = status->part.dwRepair[1] = 0;
    status->resultWord = result;
    // A walk that ended early (its budget ran out after a member was
    // cleaned, deleted or quarantined) leaves no rebuilt container: its
    // engine gave the rebuild up. What was done to the member then falls to
    // the container as a whole, as for one that cannot be rebuilt: its
    // summary quarantines it, and the member is gone with it.
    // A walk the stop cut (its reads failed) leaves the file as it is.
    if ((status->membersCleaned || status->membersDeleted) && !ScanReadsEnded()) {
      VeTrace(kTraceScan, "Walk of %s ended before its rebuild: the container answers for its members", path);
      status->quarantineRequested = true;
    }
  } else {
    status->resultWord = result;
    status->depth = 0;
    if (status->request) {
      status->request->dwMemberFlag = 1;
      status->request->wMemberCount = uint16_t(status->seenCount - status->scannedCount);
    }
    if (result == 2 && replacement[0]) {
      // On access the check counts against the walk's time.
      RebuildCheck check{slot.sdk.Decomposer(), &record, budget.LimitsLeft()};
      CopyBack(path, status, identity, replacement, sink.WalkEnded(), check);
    }
  }
  if (replacement[0]) {
    IDecIO* io = SharedDecIO();
    if (io) io->remove(replacement);
  }
  slot.sdk.DeleteObject(object);
  if (sink.Stopped()) rc = kStopRequested;
  if (g_activeWalks.load() == 1) EmptyDirectory(*held);
  return rc;
}

}  // namespace

const ContainerSummary& LastContainerSummary() { return t_summary; }

VERESULT ContainerScanCompressedFile(ScanStatus* status, THREAT_CAT_SETTINGS* settings) {
  if (!status || !status->handle || !PathText(status->handle->tempDir)) {
    VeTrace(kTraceCritical, "Invalid parameter, pDStatus = 0x%08lX'!", static_cast<unsigned long>(uintptr_t(status)));
    // Without its working directory the engine walks no container: a scan
    // that could not be made, never a clean file.
    if (status && status->request) status->request->dwWalkLimits |= VEWALK_NO_WORKDIR;
    return VEBADPARAMS;
  }
  status->fileContext = MakeDefaultFileContext(status->fileContext.path);
  if (status->archiveType != kArchiveMaybe) {
    VeTrace(kTraceCritical, "Invalid parameter (pDStatus->archiveType is 0x%02X)!", status->archiveType);
    return VEBADPARAMS;
  }
  const char* path = status->part.filePath;
  status->containerName = path;
  t_summary = ContainerSummary{};
  VeTrace(kTraceScan, "ScanCompressedFile(%s) %s", path, "Maybe");
  const char* temp = PathText(status->handle->tempDir);
  bool noTemp = false;
  const std::shared_ptr<HeldDecDirectory> held = HoldDecDirectory(temp, !(t_inScan && t_madeSure), &noTemp);
  if (held && t_inScan) t_madeSure = true;
  if (noTemp) {
    VeTrace(kTraceError, "Can't access temp dir!!");
    t_summary.limits |= VEWALK_NO_WORKDIR;
    if (status->request) status->request->dwWalkLimits |= VEWALK_NO_WORKDIR;
    return VENOTEMPFILE;
  }
  VeTrace(kTraceScan, "DRO_Dec(%s, %s)", path, temp);
  t_walkMayHaveGrown = false;
  DECRESULT rc = Decompose(path, held.get(), status, settings);
  // A document's read budget ends the document's walk from inside its
  // engine, which the decomposer reports as the member's failure: the
  // file's walk was cut short there, as at any budget.
  if (rc == 0 && (t_summary.limits & VEWALK_LIMIT_DOCUMENT)) rc = decomposer::DecErr(decomposer::DECERR_WALK_DOCUMENT);
  // The walk's objects are gone: what its thread's heap grew to goes back.
  if (t_walkMayHaveGrown) GiveBackAfterWalk();
  t_summary.result = rc;
  t_summary.limits |= LimitOf(rc);
  if (status->request) status->request->dwWalkLimits |= t_summary.limits;
  VeTrace(kTraceScan, "DRO_Dec(%s, %s, ...) returned %s", path, temp, DecErrText(uint32_t(rc)));
  if (rc == 0) return VEOK;
  if (rc == kStopRequested) return VEBREAKSCAN;
  if (rc == -6) {
    if (status->request) ++status->request->wFilesScanned;
    return VEOK;
  }
  if (status->request) {
    // A walk ended by its budget is reported for the budget, once.
    if (!(LimitOf(rc) & VEWALK_BUDGETS)) ++status->request->dwExtractionErrors;
    if (t_summary.firstCode == 0) t_summary.firstCode = rc;
  }
  VeTrace(kTraceError, "Cannot decompress \"%s\", error 0x%08Xl!\n", path, uint32_t(rc));
  return VEEXPANDFAILED;
}

ScanWorkDirectoryScope::ScanWorkDirectoryScope() : previousInScan_(t_inScan), previousMadeSure_(t_madeSure) {
  t_inScan = true;
  t_madeSure = false;
  t_fileSystem = FileSystemSeen{};
}

ScanWorkDirectoryScope::~ScanWorkDirectoryScope() {
  t_inScan = previousInScan_;
  t_madeSure = previousMadeSure_;
  t_fileSystem = FileSystemSeen{};
}

void InstallContainerScanning(ContainerNotice notice) {
  g_notice = notice;
  static const VeContainerHooks hooks = {ContainerClassifyFile, ContainerScanCompressedFile,
                                         ReleaseAllDecomposerSlots, DecMemberFiles(), ContainerClassifyOpened};
  SetContainerHooks(&hooks);
}
