#include "daemon/actions/takeactions.h"

#include <fcntl.h>
#include <stdio.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/platform/ratelimit.h"
#include "base/platform/uniquefd.h"
#include "base/registry/regkept.h"
#include "base/registry/regutil.h"
#include "base/text/strings.h"
#include "base/threads/threadtable.h"
#include "daemon/actions/quarstore.h"
#include "daemon/runtime/debugflags.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/messages.h"
#include "daemon/runtime/namedthreads.h"
#include "daemon/engine/vebind.h"
#include "daemon/engine/vehooks.h"
#include "daemon/filescan/filecallbacks.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"
#include "daemon/logs/logline.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/patterns/patternmgr.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"
#include "daemon/threats/threatevent.h"
#include "daemon/threats/threatmsg.h"
#include "daemon/threats/virusevent.h"

namespace {

constexpr DWORD kDebugActions = 0x8001;
constexpr DWORD kEventTypeBackupFailed = 20;
constexpr DWORD kMsgBackupNoQuarantineDir = 1670;
constexpr DWORD kMsgBackupFailed = 1646;
constexpr DWORD kMsgRestoreFailed = 1645;
constexpr size_t kBackupMessageSize = 4196;
constexpr DWORD kObjectStateLocked = 5;
// Outcome shown in a backup item's log line.
constexpr DWORD kActionBackup = 13;
// The immutable attribute of the file flags.
constexpr unsigned kImmutableFlag = 0x10;
constexpr DWORD kAccessExtraInfo = 0x10000000u;
constexpr int kAccessWrite = 2;

std::atomic<bool> g_cleanFails{false};

ScanContext* RequestOf(EventBlock* e) { return static_cast<ScanContext*>(e->scanContext); }
ScanNode* NodeOf(EventBlock* e) {
  ScanContext* r = RequestOf(e);
  return r ? r->node : nullptr;
}
bool IsFileRequest(EventBlock* e) {
  ScanContext* r = RequestOf(e);
  return r && r->node && (r->flags & kRequestKindMask) == kRequestKindFile;
}
const char* BaseName(EventBlock* e) {
  ScanNode* node = NodeOf(e);
  return node ? node->baseName : "";
}
bool Writable(EventBlock* e) {
  ScanNode* node = NodeOf(e);
  return node && node->io && node->io->access && node->io->access(node, kAccessWrite) == 0;
}
const char* StorageName(EventBlock* e) {
  ScanContext* r = RequestOf(e);
  return r && r->storage ? r->storage->name : "";
}

// Fills the first "%s" of a message: the message is data, never a format.
std::string FillMessage(DWORD number, const char* value, size_t limit) {
  const char* text = GetMessageString(number);
  std::string out = text ? text : "";
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value ? value : "");
  if (out.size() > limit - 1) out.resize(limit - 1);
  return out;
}

void LogActionFailure(EventBlock* e, const std::string& description) {
  EventBlock notice{};
  notice.size = kEventBlockSize;
  notice.event = kEventTypeBackupFailed;
  notice.category = kCategoryScan;
  notice.source = e->source;
  notice.optionKeys[0] = e->optionKeys[0];
  std::string text = description;
  notice.description = text.data();
  LogEvent(&notice);
}

// A store that would not take an item, named with its cause. Past its
// bound the store refuses every file anyone makes that is found: those
// lines come a few a minute, with the count of the rest.
kor::LogRateLimit g_storeFullLines;

void LogStoreFailure(EventBlock* e, const std::string& text) {
  const std::string cause = QuarantineFailureCause();
  const std::string line = cause.empty() ? text : text + " (" + cause + ")";
  if (QuarantineStorePastBound()) {
    uint64_t ended = 0;
    const bool write = g_storeFullLines.Admit(&ended);
    if (ended)
      LogActionFailure(e, std::to_string(ended) + " more files were not put in the quarantine store in the last minute (" +
                              cause + ")");
    if (!write) return;
  }
  Real_dprintf("%s\n", line.c_str());
  LogActionFailure(e, line);
}

// A quarantine the store would not take says why (a backup's failure is
// logged by its caller).
void NoteQuarantineFailure(EventBlock* e, int mode) {
  if (mode == kQuarantineFileBackup || QuarantineFailureCause().empty()) return;
  LogStoreFailure(e, std::string("Unable to quarantine ") + (e->description ? e->description : ""));
}

// A file that could not be quarantined before the store was asked says
// why, with the system's cause (a backup's failure is logged by its caller).
void NoteUnquarantinable(EventBlock* e, int mode, const char* why, int error) {
  if (mode == kQuarantineFileBackup) return;
  std::string line = std::string("Unable to quarantine ") + (e->description ? e->description : "") + ": " + why;
  if (error != 0) line += std::string(" (") + std::strerror(error) + ")";
  Real_dprintf("%s\n", line.c_str());
  LogActionFailure(e, line);
}

// The backup's failure: message 1670 when the store cannot be written or
// is full, else 1646.
void LogBackupFailure(EventBlock* e) {
  const int error = QuarantineFailureErrno();
  const bool full = error == ENOSPC || error == EDQUOT;
  const DWORD message = !full && QuarantineDirWritable() ? kMsgBackupFailed : kMsgBackupNoQuarantineDir;
  LogStoreFailure(e, FillMessage(message, e->description, kBackupMessageSize));
}

// The threat details of the event, written back when it goes.
class Details {
 public:
  explicit Details(EventBlock* e) : event_(e) { present_ = ReadEventScanStatus(e, &status_); }
  ~Details() {
    if (present_) WriteEventScanStatus(event_, status_);
  }
  ThreatDetails& operator*() { return status_.threatDetails; }
  ThreatDetails* operator->() { return &status_.threatDetails; }
  // The data file of the object inside a container that a member's report
  // names; null for a file of its own and for a container's summary.
  const char* memberFile() const { return status_.threatDetails.aggregate ? nullptr : status_.memberFile; }

 private:
  EventBlock* event_;
  VESCANSTATUSPART status_{};
  bool present_ = false;
};

// QuarantineFile, also giving back the source's status as recorded. The
// item's bytes come from the scanned file, reached without following a link
// and checked first (with `content`, unchanged since the scan too); another
// file at the path is never read.
DWORD QuarantineFileRecorded(EventBlock* e, int mode, struct stat* recorded, bool content) {
  ResetQuarantineFailure();
  if (!IsFileRequest(e)) return kActionNotAFile;
  if (EventObjectState(*e) == kObjectStateLocked) return kActionObjectLocked;
  ScanContext* request = RequestOf(e);
  ScanNode* node = request->node;
  if (!node->path) return kActionNotAFile;
  NodeEntry entry;
  if (DWORD reached = ReachNodeFile(node, O_RDONLY, content, &entry)) {
    const int error = errno;
    if (reached == kNodeFileChanged) return reached;
    NoteUnquarantinable(e, mode, "it could not be opened where it was scanned", error);
    return kQuarNotWritten;
  }

  // A regular file's attribute flags; the immutable flag explains a file
  // that root may not write.
  unsigned fileFlags = 0;
  const bool haveFlags = S_ISREG(entry.status.st_mode) && ioctl(entry.file.get(), FS_IOC_GETFLAGS, &fileFlags) == 0;
  if (mode > 0 && mode != kQuarantineFileBackup && node->io->access(node, kAccessWrite) != 0) {
    const int error = errno;
    if ((error != EACCES && error != EPERM && error != EROFS) || !(haveFlags && (fileFlags & kImmutableFlag))) {
      NoteUnquarantinable(e, mode, "it cannot be removed from where it is", error);
      return kActionNotWritable;
    }
  }

  auto header = std::make_unique<QuarantineItemHeader>();
  std::memset(static_cast<void*>(header.get()), 0, sizeof *header);
  header->headerSize = kQuarantineHeaderSize;
  header->mode = static_cast<uint32_t>(mode);
  header->quarantineTime = static_cast<uint32_t>(std::time(nullptr));
  FileStat st{};
  if (StatFileHandle(entry.file.get(), &st) == 0) header->stat = ToQuarantineStat(st);
  if (haveFlags) header->attributeFlags = fileFlags;
  struct statfs fs {};
  if (fstatfs(entry.file.get(), &fs) == 0) header->fileSystemType = static_cast<uint32_t>(fs.f_type);
  SafeStrCopy(header->displayName, node->displayName[0] ? node->displayName : node->path, sizeof header->displayName);
  SafeStrCopy(header->sourcePath, node->path, sizeof header->sourcePath);

  const DWORD saved = e->actionTaken;
  e->actionTaken = mode == kQuarantineFileBackup ? kActionBackup : kActionQuarantine;
  FormatLogLine(header->logLine, e);
  e->actionTaken = saved;

  if (DWORD result = CopyFileToQuarantine(header.get(), request, entry.file.get())) {
    NoteQuarantineFailure(e, mode);
    return result;
  }
  e->logValue18 = header->itemNumber;
  if (recorded) *recorded = entry.status;
  return 0;
}

// QuarantineFile for an object inside the node's container: the item holds
// the object's bytes (read from its data file in the decomposer's file
// system), is named by the event's description (container and member) and
// keeps the container's owner and mode, so that a restore gives the object
// back as a file of its own.
DWORD QuarantineMemberRecorded(EventBlock* e, int mode, const char* memberFile) {
  ResetQuarantineFailure();
  if (!IsFileRequest(e)) return kActionNotAFile;
  if (EventObjectState(*e) == kObjectStateLocked) return kActionObjectLocked;
  ScanContext* request = RequestOf(e);
  ScanNode* node = request->node;
  if (!node->path) return kActionNotAFile;
  if (mode != kQuarantineFileBackup && !Writable(e)) return kActionNotWritable;
  VeMemberFiles* files = MemberFiles();
  void* stream = files ? files->Open(memberFile, "rb") : nullptr;
  if (!stream) return kQuarNotWritten;
  struct CloseStream {
    VeMemberFiles* files;
    void* stream;
    ~CloseStream() { files->Close(stream); }
  } closeStream{files, stream};
  int64_t size = files->Seek(stream, 0, SEEK_END) ? files->Tell(stream) : -1;
  if (size < 0 || !files->Seek(stream, 0, SEEK_SET)) return kQuarNotWritten;

  // The owner and mode the item keeps are the container's, as scanned.
  NodeEntry container;
  if (DWORD reached = ReachNodeFile(node, O_RDONLY, false, &container))
    return reached == kNodeFileChanged ? reached : kQuarNotWritten;
  auto header = std::make_unique<QuarantineItemHeader>();
  std::memset(static_cast<void*>(header.get()), 0, sizeof *header);
  header->headerSize = kQuarantineHeaderSize;
  header->mode = static_cast<uint32_t>(mode);
  header->quarantineTime = static_cast<uint32_t>(std::time(nullptr));
  FileStat st{};
  if (StatFileHandle(container.file.get(), &st) == 0) header->stat = ToQuarantineStat(st);
  header->stat.size = static_cast<uint32_t>(size);
  struct statfs fs {};
  if (fstatfs(container.file.get(), &fs) == 0) header->fileSystemType = static_cast<uint32_t>(fs.f_type);
  SafeStrCopy(header->displayName, e->description ? e->description : node->path, sizeof header->displayName);
  SafeStrCopy(header->sourcePath, node->path, sizeof header->sourcePath);

  const DWORD saved = e->actionTaken;
  e->actionTaken = mode == kQuarantineFileBackup ? kActionBackup : kActionQuarantine;
  FormatLogLine(header->logLine, e);
  e->actionTaken = saved;

  DWORD result = CopyContentToQuarantine(header.get(), request, [&](void* buffer, size_t count) -> ssize_t {
    size_t n = files->Read(stream, buffer, count);
    if (n == 0 && files->Error(stream)) return -1;
    return static_cast<ssize_t>(n);
  });
  if (result) {
    NoteQuarantineFailure(e, mode);
    return result;
  }
  e->logValue18 = header->itemNumber;
  return 0;
}

// Removes the file after its quarantine copy. When that fails the new item
// goes again only while the original is intact (size and modification time
// as recorded): if the delete got as far as changing the file, the item is
// its only whole copy and stays. A file that is no longer the scanned one
// was not touched: its item goes, and the action is not taken.
DWORD DeleteAfterQuarantine(EventBlock* e, const struct stat& recorded, ThreatDetails& details) {
  ScanNode* node = NodeOf(e);
  const DWORD removed = node->ops->truncate(node);
  if (removed == 0) return 0;
  bool intact = removed == kNodeFileChanged;
  if (!intact) {
    std::string name;
    kor::UniqueFd directory(OpenNodeDirectory(node, &name));
    struct stat now {};
    intact = directory.valid() && fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
             now.st_dev == recorded.st_dev && now.st_ino == recorded.st_ino && now.st_size == recorded.st_size &&
             now.st_mtim.tv_sec == recorded.st_mtim.tv_sec && now.st_mtim.tv_nsec == recorded.st_mtim.tv_nsec;
  }
  if (intact) {
    DeleteQuarantineItem(e->logValue18);
    e->logValue18 = 0;
  } else {
    Real_dprintf("Quarantine: %s could not be removed and was changed; keeping its quarantine item %08X\n",
                 node->path, e->logValue18);
  }
  details.memberStatus = 0;
  return removed == kNodeFileChanged ? kNodeFileChanged : kActionDeleteFailed;
}

// The engine's repair reaches the scanned file through the descriptor the
// action checked: each open of the context opens that file again (through
// /proc/self/fd, never the path), so a file put at the path meanwhile is not
// written.
int CheckedFileOpen(void* context, uint32_t mode) {
  auto* c = static_cast<VeFileContext*>(context);
  if (!c) return -1;
  int flags = O_RDONLY;
  switch (mode & 3) {
    case 2: flags = O_WRONLY; break;
    case 3: flags = O_RDWR; break;
    default: break;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", static_cast<int>(c->openWords[0]));
  return open(path, flags | O_CLOEXEC | O_NOCTTY);
}

const VeFileRoutines* CheckedFileRoutines() {
  static const VeFileRoutines routines = [] {
    VeFileRoutines r = *DefaultFileRoutines();
    r.open = CheckedFileOpen;
    return r;
  }();
  return &routines;
}

DWORD CleanFile(EventBlock* e) {
  ScanContext* request = RequestOf(e);
  ScanNode* node = request ? request->node : nullptr;
  if (!node) return kActionCannotClean;
  const DWORD kind = request->flags & kRequestKindMask;
  DWORD result;
  if (kind == kRequestKindMasterBoot) {
    if (node->accessFlags & kAccessExtraInfo)
      result = node->record && node->record->result == static_cast<int32_t>(kActionClean) ? 0 : kActionNoDiskData;
    else
      result = CleanCriticalDiskData(e);
  } else if (kind == kRequestKindBootSector) {
    result = kActionBootSector;
  } else if (kind == kRequestKindFile) {
    VESCANSTATUSPART status{};
    const bool haveStatus = ReadEventScanStatus(e, &status);
    // An object inside a container is repaired in its data file; the
    // container's rebuild then takes the repaired bytes. A file of its own
    // is repaired only when it is the scanned file, unchanged since.
    const bool member =
        (e->virusType & kVirusTypeInContainer) && !status.threatDetails.aggregate && status.memberFile != nullptr;
    NodeEntry entry;
    const DWORD reached = member || !node->path ? 0 : ReachNodeFile(node, O_RDWR, true, &entry);
    if (reached == kNodeFileChanged) {
      result = kNodeFileChanged;
    } else if (g_cleanFails.load()) {
      if (entry.file.valid()) ftruncate(entry.file.get(), 0);
      result = kActionCannotClean;
    } else if (!VEhan || !VECleanFile || !node->path || reached != 0) {
      result = kActionCannotClean;
    } else {
      VECLEANINFO info{};
      info.wSize = kVeCleanInfoSize;
      info.dwVirusID = EventVirusId(*e);
      info.dwSigHandle = EventSignatureHandle(*e);
      if (haveStatus) info.threatDetails = status.threatDetails;
      VeFileContext checked{CheckedFileRoutines(), {static_cast<uintptr_t>(entry.file.get()), 0}, node->path, 0};
      if (member) {
        info.dwMemberSelector = 1;
        info.altName = status.memberFile;
        info.file.name = status.memberFile;
      } else {
        info.dwFlags = VECLEAN_FIELD_IS_CONTEXT;
        info.file.context = &checked;
      }
      EngineCallName name(VendorName);
      const int32_t context = GetThreadValue();
      if (DebugPrint()) Real_dprintf("VIRUS ENGINE Entry %p\n", static_cast<const void*>(node));
      result = VECleanFile(VEhan, &info);
      if (DebugPrint()) Real_dprintf("VIRUS ENGINE Exit %p\n", static_cast<const void*>(node));
      if (GetThreadValue() != context) Real_dprintf("VIRUS ENGINE returned wrong Context\n");
    }
  } else {
    result = kActionCannotClean;
  }
  if (DebugOn(kDebugPrint)) Real_dprintf("Clean code on %s = %08X\n", node->baseName, result);
  return result;
}

// One action on a file of its own; the outcome, or kActionFailed with the
// error in *error.
DWORD FileAction(EventBlock* e, DWORD action, DWORD* error, ThreatDetails& details) {
  auto fail = [&](DWORD code) {
    *error = code;
    return kActionFailed;
  };
  switch (action) {
    case kActionQuarantine: {
      if (EventVirusId(*e) == kVirusIdOeh) e->flags |= kEventFlagProcessTerminated;
      struct stat recorded {};
      if (DWORD r = QuarantineFileRecorded(e, kQuarantineFileQuarantine, &recorded, false)) return fail(r);
      if (DWORD r = DeleteAfterQuarantine(e, recorded, details)) return fail(r);
      *error = 0;
      details.quarantine = 1;
      return kActionQuarantine;
    }
    case kActionRename: {
      if (DWORD r = RenameInfectedFile(e)) return fail(r);
      *error = 0;
      return kActionRename;
    }
    case kActionDelete: {
      if (EventVirusId(*e) == kVirusIdOeh) e->flags |= kEventFlagProcessTerminated;
      if (!IsFileRequest(e)) return fail(kActionNotAFile);
      ScanNode* node = NodeOf(e);
      if (DWORD r = node->ops->truncate(node)) return fail(r);
      *error = 0;
      details.deleteFlag = 1;
      return kActionDelete;
    }
    case kActionLeaveAlone:
      *error = 0;
      return kActionLeaveAlone;
    case kActionClean:
    case kActionRemoveMacro: {
      const bool backup = details.backupBeforeClean != 0;
      if (backup) {
        if (DWORD r = BackupBeforeClean(e)) {
          // No clean without its backup: past the store's bound (or the
          // owner's share of it) the clean fails and the next action runs.
          return fail(r);
        } else {
          EventBackupItem(*e) = e->logValue18;
        }
      }
      DWORD outcome = kActionFailed;
      DWORD r;
      if (action == kActionClean && EventCleanInfo(*e) == VECLEAN_BY_DELETE && (r = DeleteInfectedFile(e)) == 0) {
        outcome = kActionCleanByDeletion;
        details.deleteFlag = 1;
      } else if ((r = CleanInfectedFile(e)) == 0) {
        outcome = kActionClean;
      }
      *error = r;
      if (backup && outcome == kActionFailed && e->logValue18) {
        if (r == kNodeFileChanged) {
          // Nothing was changed: the file at the path is not the one
          // scanned, and the backup of that one goes again.
          DeleteQuarantineItem(e->logValue18);
          e->logValue18 = 0;
          EventBackupItem(*e) = 0;
        } else {
          RestoreFromBackup(e);
        }
      }
      return outcome;
    }
    default:
      return fail(kActionNotAFile);
  }
}

// Nothing of the container's summary remains to be done: every member risk
// was cleaned or removed and the rebuilt container replaced the file.
bool NothingRemains(EventBlock* e, const ThreatDetails& details) {
  return EventRemainingMembers(*e) == 0 && (details.memberStatus == 1 || details.memberStatus == 2);
}

// The aggregate rule: the detection stands for members already handled,
// so nothing is left to do to the container (outcome 4); the backup kept of
// a container rebuilt without its risks (member status 1) is the item on
// its line, whose event data says the container was rebuilt.
DWORD AggregateRule(EventBlock* e, ThreatDetails& details, DWORD* error) {
  if (NothingRemains(e, details)) {
    *error = 0;
    e->logText17 = const_cast<char*>(kContainerRebuiltText);
    if (details.memberStatus == 1 && details.itemNumber) {
      EventBackupItem(*e) = details.itemNumber;
      e->logValue18 = details.itemNumber;
    }
    return kActionLeaveAlone;
  }
  *error = kActionNotAFile;
  return kActionFailed;
}

// Backs up an object inside a container before it is cleaned, when the
// threat details ask for a backup: its bytes are the item's.
DWORD BackupMember(EventBlock* e, const ThreatDetails& details, const char* memberFile, bool* made) {
  *made = false;
  if (!details.backupBeforeClean || !memberFile) return 0;
  DWORD result = QuarantineMemberRecorded(e, kQuarantineFileBackup, memberFile);
  if (result == kNodeFileChanged) return result;
  if (result) {
    LogBackupFailure(e);
    return result;
  }
  EventBackupItem(*e) = e->logValue18;
  *made = true;
  return 0;
}

// One action on an object inside a container. `memberFile` is the object's
// data file when the report names a member whose container can be rebuilt
// (null for a container's summary and for a deferred member).
DWORD MemberAction(EventBlock* e, DWORD action, DWORD* error, ThreatDetails& details, const char* memberFile) {
  auto fail = [&](DWORD code) {
    *error = code;
    return kActionFailed;
  };
  const bool aggregateOnly = details.aggregate && !details.deferred;
  const bool internetMail = strcasecmp(StorageName(e), "InternetMail") == 0;
  switch (action) {
    case kActionQuarantine: {
      if (details.deferred) {
        if (!Writable(e) || !QuarantineDirWritable()) {
          details.memberStatus = 0;
          return fail(kActionNotWritable);
        }
        if (!internetMail) {
          *error = 0;
          details.quarantine = 1;
          return kActionQuarantine;
        }
        if (!details.deletePermitted) return fail(kActionNotAFile);
        struct stat recorded {};
        if (DWORD r = QuarantineFileRecorded(e, kQuarantineFileQuarantine, &recorded, false)) return fail(r);
        if (DWORD r = DeleteAfterQuarantine(e, recorded, details)) return fail(r);
        *error = 0;
        ++details.deletedCount;
        details.memberStatus = 3;
        return kActionQuarantine;
      }
      if (internetMail) return fail(kActionNotAFile);
      // A summary whose members were all handled leaves nothing to quarantine.
      if (aggregateOnly && NothingRemains(e, details)) return AggregateRule(e, details, error);
      if (details.itemNumber) EventBackupItem(*e) = details.itemNumber;
      if (memberFile) {
        // The member's bytes become the item, and the member leaves its
        // container, which is rebuilt without it.
        if (!details.deletePermitted) return fail(kActionNotAFile);
        if (DWORD r = QuarantineMemberRecorded(e, kQuarantineFileQuarantine, memberFile)) return fail(r);
        *error = 0;
        ++details.deletedCount;
        details.memberStatus = 3;
        details.quarantine = 1;
        return kActionQuarantine;
      }
      // The container as the walk saw it, or nothing: after a copy-back
      // refused because it changed, it is not quarantined either.
      struct stat recorded {};
      if (DWORD r = QuarantineFileRecorded(e, kQuarantineFileQuarantine, &recorded, aggregateOnly)) return fail(r);
      if (DWORD r = DeleteAfterQuarantine(e, recorded, details)) return fail(r);
      *error = 0;
      details.quarantine = 1;
      // A backup kept of the container before its copy-back holds what the
      // new item holds: the store keeps the container once.
      if (aggregateOnly && EventBackupItem(*e) && EventBackupItem(*e) != e->logValue18) {
        DeleteQuarantineItem(EventBackupItem(*e));
        EventBackupItem(*e) = 0;
      }
      return kActionQuarantine;
    }
    case kActionRename:
      if (details.deferred) {
        details.renameRequested = 1;
        *error = 0;
        return kActionLeaveAlone;
      }
      if (aggregateOnly && NothingRemains(e, details)) return AggregateRule(e, details, error);
      if (DWORD r = RenameInfectedFile(e)) return fail(r);
      *error = 0;
      return kActionRename;
    case kActionDelete:
      if (aggregateOnly) return AggregateRule(e, details, error);
      if (!details.deletePermitted) return fail(kActionNotAFile);
      if (!Writable(e) || EventObjectState(*e) == kObjectStateLocked) {
        details.memberStatus = 0;
        return fail(kActionNotWritable);
      }
      *error = 0;
      ++details.deletedCount;
      details.memberStatus = 3;
      return kActionDelete;
    case kActionLeaveAlone:
      *error = 0;
      return kActionLeaveAlone;
    case kActionClean:
    case kActionRemoveMacro: {
      if (aggregateOnly) return AggregateRule(e, details, error);
      const bool byDeletion = action == kActionClean && EventCleanInfo(*e) == VECLEAN_BY_DELETE;
      if (byDeletion ? !details.deletePermitted : !details.cleanPermitted) return fail(kActionNotAFile);
      if (!Writable(e) || (byDeletion && EventObjectState(*e) == kObjectStateLocked)) {
        details.memberStatus = 0;
        return fail(kActionNotWritable);
      }
      // No clean destroys the only copy of what it changes: the member is
      // backed up first when the scan asks for backups.
      bool backedUp = false;
      if (DWORD r = BackupMember(e, details, memberFile, &backedUp)) return fail(r);
      if (byDeletion) {
        *error = 0;
        ++details.deletedCount;
        details.memberStatus = 3;
        return kActionCleanByDeletion;
      }
      if (DWORD r = CleanInfectedFile(e)) {
        // Nothing was changed: the backup of the member goes again.
        if (backedUp) {
          DeleteQuarantineItem(e->logValue18);
          e->logValue18 = 0;
          EventBackupItem(*e) = 0;
        }
        return fail(r);
      }
      *error = 0;
      ++details.cleanedCount;
      details.memberStatus = 1;
      return kActionClean;
    }
    default:
      return fail(kActionNotAFile);
  }
}

}  // namespace

bool IsSafeRenameExtension(const char* extension) {
  if (!extension) return false;
  const size_t length = strlen(extension);
  if (length == 0 || length > kRenameExtensionMax) return false;
  for (const char* p = extension; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && *p != '_' && *p != '-' && *p != '~') return false;
  return true;
}

void SetCleanFailsForTests(bool fails) { g_cleanFails.store(fails); }

DWORD QuarantineFile(EventBlock* event, int mode) { return QuarantineFileRecorded(event, mode, nullptr, false); }

DWORD BackupBeforeClean(EventBlock* e) {
  DWORD result = QuarantineFile(e, kQuarantineFileBackup);
  if (result == 0 || result == kNodeFileChanged) return result;
  LogBackupFailure(e);
  return result;
}

DWORD RenameInfectedFile(EventBlock* e) {
  if (!IsFileRequest(e)) return kActionNotAFile;
  HKEY keys[kEventOptionKeys + 1];
  EventOptionKeyList(e, keys);
  char extension[kRenameExtensionMax + 2] = "";
  kor::reg::ReadKeptString(keys, "RenameExt", extension, sizeof extension, kDefaultRenameExtension, nullptr);
  if (!IsSafeRenameExtension(extension)) SafeStrCopy(extension, kDefaultRenameExtension, sizeof extension);
  ScanNode* node = NodeOf(e);
  if (DWORD r = node->ops->renameExtension(node, extension)) return r;
  SafeStrCopy(e->logText15, extension, sizeof e->logText15);
  return 0;
}

DWORD DeleteInfectedFile(EventBlock* e) {
  if (!IsFileRequest(e)) return kActionNotAFile;
  ScanNode* node = NodeOf(e);
  return node->ops->truncate(node);
}

DWORD CleanInfectedFile(EventBlock* e) { return CleanFile(e); }

DWORD CleanCriticalDiskData(EventBlock* e) {
  if (!e->spareText || !*e->spareText) return kActionNoVolume;
  const int drive = atoi(e->spareText);
  if (!VeInfo || VeInfo->wCriticalDataSize == 0 || !VEGetCriticalDiskData) return kActionNoDiskData;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[VeInfo->wCriticalDataSize + sizeof(VECRITICALDATA)]());
  if (!buffer) return kActionNoDiskData;
  auto* data = reinterpret_cast<VECRITICALDATA*>(buffer.get());
  EngineCallName name(VendorName);
  DWORD result = VEGetCriticalDiskData(VEhan, drive, data);
  if (result == 0 && VECleanCriticalDiskData) {
    VEDISKINFO info{};
    info.wSize = kVeDiskInfoSize;
    const uint16_t driveWord = static_cast<uint16_t>(drive);
    info.pwDrive = &driveWord;
    result = VECleanCriticalDiskData(VEhan, &info);
    if (result == 0 && VESetCriticalDiskData) result = VESetCriticalDiskData(VEhan, data);
  }
  return result;
}

DWORD RestoreFromBackup(EventBlock* e) {
  ScanNode* node = NodeOf(e);
  const char* target = node && node->path ? node->path : nullptr;
  // The backup goes back over the file its clean failed on, not over
  // another one put at the path since.
  if (target) {
    std::string name;
    kor::UniqueFd directory(OpenNodeDirectory(node, &name));
    struct stat now {};
    if (!directory.valid() || fstatat(directory.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(now.st_mode) || static_cast<uint64_t>(now.st_dev) != node->device ||
        static_cast<uint64_t>(now.st_ino) != node->inode) {
      LogActionFailure(e, FillMessage(kMsgRestoreFailed, e->description, kBackupMessageSize));
      return kNodeFileChanged;
    }
  }
  DWORD result = RestoreQuarantineItemById(e->logValue18, target, false, true);
  if (result != 0) LogActionFailure(e, FillMessage(kMsgRestoreFailed, e->description, kBackupMessageSize));
  return result;
}

DWORD TakeActions(EventBlock* e) {
  if (!e || !e->scanContext) return kActionNoScanContext;
  e->actionTaken = kActionFailed;
  DWORD results[2] = {static_cast<DWORD>(-1), static_cast<DWORD>(-1)};
  bool changed = false;
  {
    Details details(e);
    const bool summary = details->aggregate && !details->deferred;
    const bool member = (e->virusType & kVirusTypeInContainer) != 0;
    // Only a member whose container is rebuilt is acted on itself.
    const char* memberFile = details->deferred ? nullptr : details.memberFile();
    const DWORD actions[2] = {e->firstAction, e->secondAction};
    // A file that is no longer the one scanned is not acted on at all: the
    // second action is not tried on it either.
    for (int i = 0; i < 2 && e->actionTaken == kActionFailed && !changed; ++i) {
      e->actionTaken = member ? MemberAction(e, actions[i], &results[i], *details, memberFile)
                              : FileAction(e, actions[i], &results[i], *details);
      changed = e->actionTaken == kActionFailed && results[i] == kNodeFileChanged;
    }
    // A container's backup, kept before a copy-back that then found the file
    // changed, is of a file nothing was done to: it goes.
    if (changed && summary && details->itemNumber) {
      DeleteQuarantineItem(details->itemNumber);
      if (e->logValue18 == details->itemNumber) e->logValue18 = 0;
      if (EventBackupItem(*e) == details->itemNumber) EventBackupItem(*e) = 0;
      details->itemNumber = 0;
    }
  }
  // The line says why nothing was done.
  if (changed) e->logText17 = const_cast<char*>(kNodeFileChangedText);
  Real_dprintfTagged(kDebugActions, 0, "Actions for %s %u(%08X), %u(%08X), %u\n", BaseName(e), e->firstAction,
                     results[0], e->secondAction, results[1], e->actionTaken);
  if (e->actionTaken == kActionFailed) e->actionTaken = kActionLeaveAlone;
  ApplyVirusRateRule(e, TakeActionsRateLimiter());
  return 0;
}
