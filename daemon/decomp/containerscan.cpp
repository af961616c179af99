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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/strings.h"
#include "daemon/decomp/dechost.h"
#include "daemon/decomp/memberfiles.h"
#include "daemon/engine/enginetrace.h"
#include "daemon/engine/vehandle.h"
#include "daemon/engine/vehooks.h"
#include "daemon/filescan/filecallbacks.h"
#include "daemon/filescan/filescan.h"
#include "daemon/filescan/vescanstatus.h"
#include "decomposer/core/decobj.h"
#include "decomposer/core/walkbudget.h"
#include "decomposer/io/deccalls.h"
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
// Containers being walked now: the shared spill directory is emptied only
// when the last one ends, never under another thread's spilled members.
std::atomic<int> g_activeWalks{0};

// Removes everything in the decomposer's directory through its descriptor:
// names inside are never followed as paths.
void EmptyDirectory(int dirFd) {
  int fd = dup(dirFd);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  rewinddir(d);
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (unlinkat(dirFd, e->d_name, 0) != 0 && errno == EISDIR) unlinkat(dirFd, e->d_name, AT_REMOVEDIR);
  }
  closedir(d);
}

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

std::string Cut(const std::string& name, size_t keep) { return name.substr(0, keep) + "..."; }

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

uint8_t ContainerClassifyFile(const char* path) {
  char real[PATH_MAX];
  if (!path || !realpath(path, real)) {
    VeTrace(kTraceScan, "Ignored archive: %s", path ? path : "");
    return 0;
  }
  struct statfs fs {};
  bool typed = statfs(real, &fs) == 0;
  uint32_t type = typed ? uint32_t(fs.f_type) : 0;
  if (type == PROC_SUPER_MAGIC || type == SYSFS_MAGIC || type == kTracefsMagic || type == kDebugfsMagic) {
    VeTrace(kTraceScan, "Ignored archive: %s", path);
    return 0;
  }
  if ((type == kFuseMagic || !typed) && IsGvfsFuseMount(real)) {
    VeTrace(kTraceScan, "Ignored archive: %s", path);
    return 0;
  }
  // Never blocks on a FIFO or follows a planted link: regular files only.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  char head[512];
  ssize_t n = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, head, sizeof head) : -1;
  close(fd);
  return n >= 4 ? 0x81 : 0;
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
  DECRESULT OnEngineError(IDecContainerObjectEx*, DECRESULT error, uint16_t* action, char* name) override {
    NoteError(error);
    if (action) *action = 0;
    if (name) name[0] = 0;
    return 0;
  }
  bool Stopped() const { return stopped_; }

 private:
  void NoteError(DECRESULT error) {
    ++t_summary.unscanned;
    t_summary.limits |= LimitOf(error);
    if (t_summary.firstCode == 0) t_summary.firstCode = error;
    if (status_ && status_->request) ++status_->request->dwExtractionErrors;
  }
  bool SkipMember(const char* name);
  int32_t ScanMember(const char* name, const char* dataFile);

  ScanStatus* status_;
  THREAT_CAT_SETTINGS* settings_;
  uint32_t maxDepth_;
  bool childSeen_ = false;
  bool keepNext_ = false;
  bool stopped_ = false;
  char displayPath_[kSinkText] = {};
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

int32_t CMyEventSink::ScanMember(const char* name, const char* dataFile) {
  // Each member starts unchanged; the scan of it may mark it repaired or
  // to be deleted (the answer given to the decomposer for it).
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
  status_->fileContext = MakeDefaultFileContext(dataFile);
  // Long member names are cut to the records' sizes.
  SafeStrCopy(memberName_, name, sizeof memberName_);
  SafeStrCopy(status_->memberNameCopy, name, sizeof status_->memberNameCopy);
  status_->memberWord = 1;
  status_->memberByte = 1;
  if (status_->request) status_->request->dwMemberFlag = 1;
  const char* previousMember = status_->part.threatDetails.memberName;
  // Reports name the member by its place in the container.
  status_->part.threatDetails.memberName = displayPath_[0] ? displayPath_ + 2 : memberName_;
  int32_t r = int32_t(VeScanMember(status_, settings_));
  status_->part.threatDetails.memberName = previousMember;
  status_->memberWord = 0;
  status_->memberByte = 0;
  ++t_summary.scanned;
  VeTrace(kTraceScan, "%s (%s) %s", dataFile, name, "scanned");
  return r;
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
    chain.insert(chain.begin(), text);
    IDecObject* parent = nullptr;
    if (container->GetParent(&parent) < 0) break;
    walk = parent;
  }
  snprintf(displayPath_, sizeof displayPath_, "%s", ContainerDisplayPath(chain).c_str());
  if (depth > maxDepth_) {
    if (process) *process = 1;
    return 0;
  }
  char objectName[kDecNameSize] = {};
  uint32_t nameSize = sizeof objectName, charset = 0;
  object->GetName(objectName, &nameSize, &charset);
  int32_t r = ScanMember(objectName, dataFile);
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
  }
  return 0;
}

// The replacement written beside the container and renamed over it, with
// the container's mode and owner, only while the container is the file
// that was scanned.
bool CopyBack(const char* replacement, const char* target) {
  std::string path = target;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  struct stat st {};
  bool ok = fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  std::string temp = "." + base + ".korvalis-XXXXXX";
  int out = -1;
  for (int attempt = 0; ok && attempt < 100 && out < 0; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, ".kor%06x.tmp", unsigned(random() & 0xffffff));
    temp = name;
    out = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  ok = ok && out >= 0;
  // The replacement is a decomposer file: read through the shared IO, as
  // the walk that made it has ended (no IO is current on this thread).
  IDecIO* io = SharedDecIO();
  DecFile in = ok && io ? io->fopen(replacement, "rb") : nullptr;
  ok = ok && in;
  char buffer[32768];
  while (ok) {
    size_t n = io->fread(buffer, 1, sizeof buffer, in);
    if (n == 0) {
      ok = !io->ferror(in);
      break;
    }
    ok = write(out, buffer, n) == ssize_t(n);
  }
  if (in) io->fclose(in);
  if (out >= 0) {
    ok = ok && fchown(out, st.st_uid, st.st_gid) == 0 && fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    struct stat now {};
    ok = ok && fstatat(dirFd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino;
    ok = ok && renameat(dirFd, temp.c_str(), dirFd, base.c_str()) == 0;
    if (!ok) unlinkat(dirFd, temp.c_str(), 0);
  }
  close(dirFd);
  return ok;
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

DECRESULT Decompose(const char* path, const char* tempDir, ScanStatus* status, THREAT_CAT_SETTINGS* settings) {
  size_t slotIndex = CurrentScanSlot();
  std::unique_lock<std::recursive_mutex> spare(DecomposerMutex(), std::defer_lock);
  if (slotIndex == kDecSpareSlot) spare.lock();
  DecScanSlot& slot = DecScanSlots()[slotIndex];
  std::string decDir = std::string(tempDir) + "/dec";
  int dirFd = OpenDecDirectory(decDir);
  if (dirFd < 0) return 500;
  struct Active {
    ~Active() { --g_activeWalks; }
  } active;
  ++g_activeWalks;
  if (!StartSlot(slot, decDir)) {
    close(dirFd);
    ReleaseAllDecomposerSlots();
    return 500;
  }
  if (slotIndex == kDecSpareSlot) slot.thread = pthread_self();
  uint32_t maxDepth = status->configuredDepth < 4 ? status->configuredDepth : 3;
  CMyEventSink sink(status, settings, maxDepth);
  IDecContainerObjectEx* object = slot.sdk.NewObject(path);
  if (!object) {
    close(dirFd);
    return -1;
  }
  if (slot.sdk.IdentifyOnly()) {
    DECRESULT rc = IdentifyOnly(slot.sdk, object);
    slot.sdk.DeleteObject(object);
    if (g_activeWalks.load() == 1) EmptyDirectory(dirFd);
    close(dirFd);
    return rc;
  }
  uint16_t result = 0;
  char replacement[kDecNameSize] = {};
  // The whole file's budget, which the decomposer keeps while it walks:
  // on access also a time well within the device's wait.
  const bool onAccess = status->request && status->request->dwOnAccess;
  CDecWalkBudget budget(DecBudgetFromOptions(slot.sdk.Decomposer(), onAccess));
  DECRESULT rc;
  {
    DecBudgetScope scope(&budget);
    rc = slot.sdk.Process(object, &sink, &result, replacement);
  }
  if (budget.Hit() != DecLimit::kNone) {
    VeTrace(kTraceScan, "Walk of %s ended: %s (%llu bytes, %llu members)", path, DecLimitText(budget.Hit()),
            static_cast<unsigned long long>(budget.Bytes()), static_cast<unsigned long long>(budget.Members()));
  }
  if (rc != 0) {
    status->depth = 0;
    status->part.dwRepair[0] = status->part.dwRepair[1] = 0;
    status->resultWord = result;
  } else {
    status->resultWord = result;
    status->depth = 0;
    if (status->request) {
      status->request->dwMemberFlag = 1;
      status->request->wMemberCount = uint16_t(status->seenCount - status->scannedCount);
    }
    // Writing back belongs to scans that may change files, never to the
    // on-access road.
    if (result == 2 && replacement[0]) {
      const bool copied = CopyBack(replacement, path);
      VeTrace(kTraceScan, "Rebuilt container %s: %s", path, copied ? "copied back" : "not copied back");
      if (!copied) {
        status->resultWord = 0;
        status->part.dwRepair[0] = status->part.dwRepair[1] = 0;
      }
    }
  }
  if (replacement[0]) {
    IDecIO* io = SharedDecIO();
    if (io) io->remove(replacement);
  }
  slot.sdk.DeleteObject(object);
  if (sink.Stopped()) rc = kStopRequested;
  if (g_activeWalks.load() == 1) EmptyDirectory(dirFd);
  close(dirFd);
  return rc;
}

}  // namespace

const ContainerSummary& LastContainerSummary() { return t_summary; }

VERESULT ContainerScanCompressedFile(ScanStatus* status, THREAT_CAT_SETTINGS* settings) {
  if (!status || !status->handle || !PathText(status->handle->tempDir)) {
    VeTrace(kTraceCritical, "Invalid parameter, pDStatus = 0x%08lX'!", static_cast<unsigned long>(uintptr_t(status)));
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
  if (mkdir(temp, 0700) != 0 && errno != EEXIST) {
    VeTrace(kTraceError, "Can't access temp dir!!");
    return VENOTEMPFILE;
  }
  VeTrace(kTraceScan, "DRO_Dec(%s, %s)", path, temp);
  DECRESULT rc = Decompose(path, temp, status, settings);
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
    ++status->request->dwExtractionErrors;
    if (t_summary.firstCode == 0) t_summary.firstCode = rc;
  }
  VeTrace(kTraceError, "Cannot decompress \"%s\", error 0x%08Xl!\n", path, uint32_t(rc));
  return VEEXPANDFAILED;
}

void InstallContainerScanning(ContainerNotice notice) {
  g_notice = notice;
  static const VeContainerHooks hooks = {ContainerClassifyFile, ContainerScanCompressedFile,
                                         ReleaseAllDecomposerSlots, DecMemberFiles()};
  SetContainerHooks(&hooks);
}
