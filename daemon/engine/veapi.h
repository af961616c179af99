// The VE interface: the narrow, handle-based C interface through which the
// daemon reaches its virus-scanning engine. The daemon calls every operation
// through the exported pointer variables (VEInit, VEScanFile, ...), which
// BindVirusEngine (daemon/vebind.h) points at the adapter's i2__ functions.
//
// 64-bit: the interface was first written for a 32-bit process, where
// handles, contexts and record pointers travelled as 32-bit words. Here every
// handle (VEHANDLE), application context and pointer is full width. None of
// these records is ever written to a file or a socket, so their in-memory
// layout is free; the wSize fields keep their documented numbers, which are
// version markers compared with the named constants below, never with sizeof.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Result codes.
using VERESULT = uint32_t;

inline constexpr VERESULT VEOK = 0;
inline constexpr VERESULT VEBADPARAMS = 1;
inline constexpr VERESULT VENOFILENAME = 2;
inline constexpr VERESULT VEOPENFAIL = 3;
inline constexpr VERESULT VEMEMERROR = 4;
inline constexpr VERESULT VENOTEMPFILE = 5;
inline constexpr VERESULT VEMISMATCH = 6;
inline constexpr VERESULT VEFILEREADERROR = 7;
inline constexpr VERESULT VEFILEWRITEERROR = 8;
inline constexpr VERESULT VENOVALIDPATTERNS = 9;
inline constexpr VERESULT VEFILECORRUPT = 16;
inline constexpr VERESULT VENOMATCH = 17;
inline constexpr VERESULT VEEXPANDFAILED = 18;
inline constexpr VERESULT VEDONOTCLOSE = 19;
inline constexpr VERESULT VECLOSING = 20;
inline constexpr VERESULT VECLOSED = 21;
inline constexpr VERESULT VENOTSUPPORTED = 22;
inline constexpr VERESULT VEEXCEPTION = 23;
inline constexpr VERESULT VEZIPDEPTHREACHED = 24;
inline constexpr VERESULT VEBREAKSCAN = 25;
inline constexpr VERESULT VEBUSY = 32;
inline constexpr VERESULT VEBADHANDLE = 33;
inline constexpr VERESULT VECANNOTCLEAN = 34;
inline constexpr VERESULT VECLEANFAIL = 35;
inline constexpr VERESULT VEPATTERNINVALID = 36;
inline constexpr VERESULT VEFILESKIPPED = 37;
inline constexpr VERESULT VEBADDEFSUSINGOLD = 46;
inline constexpr VERESULT VEBADDEFSNORECOVERY = 47;
inline constexpr VERESULT VEUNLOADING = 80;
inline constexpr VERESULT VEPROGRESS = 83;
// A scan whose container walk the daemon refused to repeat.
inline constexpr VERESULT kVeRescanRefused = 38;

// ---- Handles and callbacks.

// The address of the adapter's handle record, full width.
using VEHANDLE = uintptr_t;

// Notify codes of cbNotify.
inline constexpr uint32_t VENOTIFY_DEBUG_HOOK = 81;      // argument: VEDEBUGHOOK
inline constexpr uint32_t VENOTIFY_SKIP_MEMBER = 82;     // container member excluded?
inline constexpr uint32_t VENOTIFY_SCANNING_MEMBER = 83; // container member scanned
inline constexpr uint32_t VENOTIFY_GET_INFO = 84;        // argument: VENOTIFYINFO
// A rebuilt container is about to replace the file that was scanned and one
// of its members was cleaned: the daemon keeps a backup of the file first.
// The argument is a report of the container (_VEVIRUSINFO); the daemon puts
// the backup's item number into its threat details. Non-zero: no backup was
// made, and the file must stay as it is.
inline constexpr uint32_t VENOTIFY_BACKUP_CONTAINER = 85;
// A rebuilt container replaced the file that was scanned: the argument
// (VEREPLACEDINFO) gives the request's application context and the new
// file's identity, which is the scanned file's from now on.
inline constexpr uint32_t VENOTIFY_FILE_REPLACED = 86;

using VENotifyCallback = uint32_t (*)(uint32_t code, void* argument);

struct _VEVIRUSINFO;
// The found-virus callback: the handle, the report, the scanned file's
// SHA-256 as 64 lower-case hexadecimal characters (or empty) and the number
// of bytes hashed (0 when no hash was taken). Its result is not read.
using VEVirusFoundCallback = uint32_t (*)(VEHANDLE handle, _VEVIRUSINFO* info, const char* sha256,
                                          uint64_t hashedSize);

// Trace routine handed over with notify code 81: the line's flags, 0, the
// format "%s" and the text.
using VETraceRoutine = void (*)(uint32_t flags, uint32_t zero, const char* format, ...);

// Debug hook record filled by the daemon's notify callback (code 81).
inline constexpr uint16_t kVeDebugHookSize = 20;
struct VEDEBUGHOOK {
  uint16_t wSize;                // kVeDebugHookSize
  VETraceRoutine trace;          // null: no tracing
  const uint32_t* debugFlags;    // the low word of the daemon's debug flags (the trace mask)
  uint32_t reserved1, reserved2; // set to 0 by the daemon
};

// Notify code 84: the daemon fills the message text.
inline constexpr uint16_t kVeNotifyInfoSize = 520;
inline constexpr uint32_t kVeNotifyInfoMagic = 1488;
struct VENOTIFYINFO {
  uint16_t wSize;  // kVeNotifyInfoSize
  uint32_t dwMagic;
  char szMessage[512];
};
static_assert(sizeof(VENOTIFYINFO) == kVeNotifyInfoSize);

// ---- Shared records.

inline constexpr size_t kVeReservedHeaderSize = 64;

// Definitions date record as the adapter copies it into every file scan and
// report: revision, the three date parts, sequence.
struct VEDEFSDATE {
  uint32_t dwRevision;
  uint16_t wDay, wMonth, wYear;
  uint16_t wReserved;
  uint32_t dwSequence;
};

inline constexpr uint16_t kVeInfoSize = 1196;
inline constexpr uint16_t kVeInfoSizeOld = 1192;  // the older form, without dwConst3
struct VEINFO {
  uint16_t wSize;                  // kVeInfoSize
  char szVendor[512];              // "DRO"
  uint16_t wCriticalDataSize;      // 4
  char szPatternTemplate[128];     // "VD*.?DB"
  uint64_t qwEngineVersion;        // four 16-bit parts, most significant first
  uint32_t dwReserved0;            // 0
  uint32_t dwCurrentPatternVersion;// packed version of the loaded set
  uint16_t wPatternsLoaded;        // definition count while loaded, else 0
  uint16_t wConst6;                // 6
  uint16_t wConst0;                // 0
  uint32_t dwConst0FFFFFFF;        // 0x0FFFFFFF
  char szDecomposeDir[520];
  uint32_t dwConst3;               // 3
};

// Threat details: the part of a report that the daemon's actions fill and
// that comes back to the adapter after the found-virus callback.
struct ThreatDetails {
  const char* memberName;     // object inside a container, or null
  uint32_t deferred;          // actions on the container are only requested
  uint32_t aggregate;         // the report summarises a container's members
  uint16_t memberStatus;      // 0 nothing done or failed, 1 cleaned, 3 deleted
  uint16_t reserved;
  uint32_t cleanPermitted;
  uint32_t deletePermitted;
  uint32_t memberRiskCount;
  uint32_t cleanedCount;
  uint32_t deletedCount;
  uint32_t quarantine;
  uint32_t deleteFlag;
  uint32_t renameRequested;
  uint32_t backupBeforeClean;
  uint32_t itemNumber;
};

// The part of a file scan's status that travels in every report and comes
// back from the daemon's callback (kept in one piece). The repair and rescan
// words are exchanged between the container walk and the daemon.
inline constexpr uint32_t VERESCAN_REPAIR = 4;  // repair the member, then walk again
inline constexpr uint32_t VERESCAN_REFUSE = 16; // the walk must not be repeated
struct VESCANSTATUSPART {
  const char* filePath;
  char szAltName[80];
  uint32_t dwAltVirusId;
  uint32_t dwObjectState;  // 5: the object must not be changed
  ThreatDetails threatDetails;
  uint32_t dwRepair[2];    // repair words (container walk)
  uint32_t dwRescan;       // 0, VERESCAN_REPAIR or VERESCAN_REFUSE
  // While a member is reported: its data file in the decomposer's file
  // system (a "mem://" name or a spilled file), which a clean of the member
  // repairs and a quarantine or backup of the member copies. Null otherwise.
  const char* memberFile;
};

// dwVirusType bits.
inline constexpr uint32_t VEVIRUS_BOOT = 0x1;
inline constexpr uint32_t VEVIRUS_FILE = 0x100;
inline constexpr uint32_t VEVIRUS_MACRO = 0x500;
inline constexpr uint32_t VEVIRUS_MEMORY = 0x10000;
inline constexpr uint32_t VEVIRUS_CATEGORY_MASK = 0x00F000F0;
inline constexpr uint32_t VEVIRUS_COMPRESSED = 0x80000000;
// dwCleanInfo values.
inline constexpr uint32_t VECLEAN_CLEANABLE = 0;
inline constexpr uint32_t VECLEAN_NO_PATTERN = 1;
inline constexpr uint32_t VECLEAN_NOT_CLEANABLE = 2;
inline constexpr uint32_t VECLEAN_BY_DELETE = 6;

inline constexpr uint16_t kVeVirusInfoSize = 360;
struct _VEVIRUSINFO {
  uint8_t reserved[kVeReservedHeaderSize];
  uint16_t wSize;  // kVeVirusInfoSize
  uint32_t dwVirusID;
  uint32_t dwSigHandle;  // 0
  VESCANSTATUSPART scanStatus;
  VEDEFSDATE defsDate;
  char szVirusName[80];
  uint32_t dwCleanInfo;
  uint32_t dwVirusType;
  uintptr_t appContext;
  // A container's summary: why its rebuilt form did not replace the file
  // (null when it did or there was none), for the summary's line.
  const char* pszNote;
};
using VEVIRUSINFO = _VEVIRUSINFO;

// ---- File contexts: how the engine reaches the bytes of a file.

// The six file routines of a file context. A caller that supplies its own
// I/O object (a scan node) makes it begin with a VeFileContext whose
// routines are the first six entries of its I/O table.
struct VeFileRoutines {
  int (*open)(void* context, uint32_t mode);  // descriptor or -1; mode's low two bits: 1 read, 2 write, 3 both, 0 read
  int (*close)(int fd);                       // 0 on success
  int64_t (*read)(int fd, void* buffer, uint32_t count);
  int64_t (*write)(int fd, const void* buffer, uint32_t count);  // count 0 truncates at the position
  int64_t (*seek)(int fd, int64_t offset, int origin);
  int (*access)(void* context, int mode);     // 0 when allowed
};

struct VeFileContext {
  const VeFileRoutines* routines;
  uintptr_t openWords[2];  // belong to the context's owner
  const char* path;
  uint8_t member;          // 1 while the file is a container member held by the decomposer
};

// ---- Request records.

// VEFILEINFO scan flags and file-field flags.
inline constexpr uint32_t VESCAN_WALK_CONTAINERS = 0x1;
inline constexpr uint32_t VEFILE_FIELD_IS_CONTEXT = 0x1;

// The limits a container walk met (VEFILEINFO.dwWalkLimits): a budget of
// the whole file's walk (bytes, members, time: the walk ended there), a
// nesting ceiling, a member past the size limit, a member past the
// compression ratio.
inline constexpr uint32_t VEWALK_LIMIT_BYTES = 0x1;
inline constexpr uint32_t VEWALK_LIMIT_MEMBERS = 0x2;
inline constexpr uint32_t VEWALK_LIMIT_TIME = 0x4;
inline constexpr uint32_t VEWALK_LIMIT_NESTING = 0x8;
inline constexpr uint32_t VEWALK_LIMIT_MEMBER_SIZE = 0x10;
inline constexpr uint32_t VEWALK_LIMIT_RATIO = 0x20;
// Not a limit but a walk that could not be made: the engine's working
// directory cannot be had. Like a budget the scan is not complete.
inline constexpr uint32_t VEWALK_NO_WORKDIR = 0x40;
// Members deeper than the depth asked for (wZipLevel, at most 3) were not
// scanned: their bytes were left unread, so the file was not scanned whole.
inline constexpr uint32_t VEWALK_LIMIT_DEPTH = 0x80;
// A walk that wrote more than a file of its size may inflate to: a scan's
// walk ended there (its bomb bound), as at a budget; an on-access walk
// ended at a budget or the ratio test past that multiple, and its open is
// denied.
inline constexpr uint32_t VEWALK_LIMIT_BOMB = 0x100;
// A document's engine reached the document's own read budget (what a
// hostile document can make its parser read again): the walk ended there.
inline constexpr uint32_t VEWALK_LIMIT_DOCUMENT = 0x800;
inline constexpr uint32_t VEWALK_BUDGETS =
    VEWALK_LIMIT_BYTES | VEWALK_LIMIT_MEMBERS | VEWALK_LIMIT_TIME | VEWALK_LIMIT_BOMB | VEWALK_LIMIT_DOCUMENT;
// An on-access scan cut short by load (its lane's time, or the device's
// deadline before the cap), not by a limit the administrator set: never a
// budget's answer.
inline constexpr uint32_t VEWALK_LOAD_CUT = 0x200;
inline constexpr uint32_t VEWALK_INCOMPLETE = VEWALK_BUDGETS | VEWALK_NO_WORKDIR;
// The limits that leave some member's bytes unread without ending the walk:
// a scan counts such a file omitted.
inline constexpr uint32_t VEWALK_LEFT_UNREAD =
    VEWALK_LIMIT_DEPTH | VEWALK_LIMIT_MEMBER_SIZE | VEWALK_LIMIT_NESTING | VEWALK_LIMIT_RATIO;
// The file's own bytes show a threat that no member answered for before a
// budget ended the walk (a member stored as it is, past the budget). On
// access it is not reported: the open is denied and the caller has the file
// scanned again off the device's clock, with a scan's bounds, so that the
// member is acted on and not the whole container. Any other scan reports
// the file whole, as it stands.
inline constexpr uint32_t VEWALK_THREAT_PAST_BUDGET = 0x400;

// The scanned file as the caller recorded it when its scan began: a rebuilt
// container replaces that file only (the same device and inode, size,
// modification and change time), reached without following a link: from
// `root` for the first `prefix` characters of its path when a root is
// given, else from "/".
struct VeFileIdentity {
  uint32_t valid;
  uint64_t device, inode, size;
  int64_t modifiedNs, changedNs;  // nanoseconds since 1970
  const char* root;
  uint32_t prefix;
};

// Notify code 86's argument.
inline constexpr uint16_t kVeReplacedInfoSize = 64;
struct VEREPLACEDINFO {
  uint16_t wSize;  // kVeReplacedInfoSize
  uintptr_t appContext;
  VeFileIdentity identity;
};

inline constexpr uint16_t kVeFileInfoSize = 136;
struct VEFILEINFO {
  uint8_t reserved[kVeReservedHeaderSize];
  uint16_t wSize;             // kVeFileInfoSize
  uint16_t wZipLevel;         // low byte: container depth asked for
  uint32_t dwScanFlags;
  uint16_t wFilesScanned;     // the file itself and every member
  uint16_t wVirusesReported;
  uintptr_t appContext;       // the daemon's own value, copied into every report
  uint32_t dwFileFieldFlags;  // VEFILE_FIELD_IS_CONTEXT: file.context is set
  uint32_t dwKeepFileTimes;   // 0: the file's times are put back after the scan
  int32_t fd;                 // closed by the adapter when not -1
  VEDEFSDATE defsDate;        // filled by every scan
  uint16_t wMemberCount;      // container members (filled by the container walk)
  uint32_t dwMemberFlag;      // members were scanned
  uint32_t dwMemberError;     // a member-level error was met
  uint32_t dwExtractionErrors;
  union {
    const char* name;
    VeFileContext* context;
  } file;
  // Filled by the caller. Non-zero: a member is backed up before it is
  // cleaned ("BackupToQuarantine" of the scan), and so is the container
  // before its rebuilt form replaces it.
  uint32_t dwBackupBeforeClean;
  // The file as the caller recorded it when the scan began; a rebuilt
  // container replaces only that file, and the walk updates it when it
  // did. Without it the container walk records the file it opens.
  VeFileIdentity identity;
  // Set by the daemon: 1 for an on-access scan, whose container walk also
  // has a time budget; and the moment (CLOCK_MONOTONIC, ns; 0: none) at
  // which the device answers for itself, which the walk's budget keeps
  // clear of.
  uint32_t dwOnAccess;
  int64_t qwDeadlineNs;
  // Set by the container walk: VEWALK_LIMIT_* bits.
  uint32_t dwWalkLimits;
  // Set by the daemon on access: the opener's account, whose share of the
  // long lanes the walk takes when the scan holds no lane.
  uint32_t dwOpenerUid;
};

inline constexpr uint32_t VECLEAN_FIELD_IS_CONTEXT = 0x1;
inline constexpr uint16_t kVeCleanInfoSize = 256;
struct VECLEANINFO {
  uint8_t reserved[kVeReservedHeaderSize];
  uint16_t wSize;           // kVeCleanInfoSize
  uint32_t dwFlags;         // VECLEAN_FIELD_IS_CONTEXT: file.context is set
  const char* altName;      // the member's name when dwMemberSelector is set
  uint32_t dwMemberSelector;
  uint32_t dwVirusID;
  uint32_t dwSigHandle;
  ThreatDetails threatDetails;
  union {
    const char* name;
    VeFileContext* context;
  } file;
};

inline constexpr uint16_t kVeDiskInfoSize = 80;
struct VEDISKINFO {
  uint8_t reserved[kVeReservedHeaderSize];
  uint16_t wSize;  // kVeDiskInfoSize
  uintptr_t appContext;
  const uint16_t* pwDrive;  // 0 to 25 drive letters, 128 to 143 physical drives
};

inline constexpr uint16_t kVeMemInfoSize = 84;
struct VEMEMINFO {
  uint8_t reserved[kVeReservedHeaderSize];
  uint16_t wSize;  // kVeMemInfoSize
  uint32_t dwScanFlags;
  uintptr_t appContext;
  uint32_t (*progress)(uintptr_t appContext, uint32_t percent);
};

// Critical disk data of VEGetCriticalDiskData: its first word is the drive.
struct VECRITICALDATA {
  uint32_t dwDrive;
};

// VEPATTINFO request bits.
inline constexpr uint32_t VEPATT_TEST = 0x1;
inline constexpr uint32_t VEPATT_FIND = 0x2;
inline constexpr uint32_t VEPATT_LOAD = 0x4;
inline constexpr uint32_t VEPATT_LOAD_ALT = 0x400;
inline constexpr uint32_t VEPATT_SERVER = 0x4000;
inline constexpr uint32_t VEPATT_CURDEFS = 0x8000;
inline constexpr uint32_t VEPATT_FIND_REGISTERED = 0x10000;
inline constexpr uint32_t VEPATT_LOAD_ANY = VEPATT_LOAD | VEPATT_LOAD_ALT | VEPATT_CURDEFS;  // 0x8404
inline constexpr unsigned kVeHeuristicShift = 29;

inline constexpr uint16_t kVePattInfoSize = 6236;
struct VEPATTINFO {
  uint8_t reserved[kVeReservedHeaderSize];
  uint16_t wSize;              // kVePattInfoSize
  char szPattern[1024];        // in: definitions root; out: the set found or loaded
  char szTempParent[1024];     // parent of "I2_MERV.TMP"
  char szDecomposeDir[4098];   // filled by the daemon, not read here
  uint32_t dwFlags;
  uint16_t wPatternsLoadedInMemory;
  uint32_t dwHighestVersionInMemory;
  uint32_t dwCurrentVersion;
  uint32_t dwDefsRevision;
  uint32_t dwDefsSequence;
};

struct VELOADPATTERNSTATUS {
  uint32_t dwResult;     // result of the call, always stored
  uint32_t dwDuResult;   // last definitions-utilities code after a utilities failure
  uint32_t dwReserved[2];
};

inline constexpr uint16_t kVeSignatureInfoSize = 28;
struct VESIGNATUREINFO {
  uint16_t wSize;  // kVeSignatureInfoSize
  uint32_t dwNextIndex;
  void* pBuffer;
  uint32_t dwBufferSize;
  uint32_t dwReturned;
  uint32_t dwTotal;
  uint32_t dwLeft;
};

// One entry written by an enumeration step, from the start of the buffer up;
// the names grow down from the buffer's end.
struct VESIGENTRY {
  uint32_t dwVirusId;  // the table index
  uint32_t dwZero1;
  uint32_t dwType;     // VEVIRUS_MACRO, VEVIRUS_BOOT, VEVIRUS_FILE or 0
  uint32_t dwRepairable;
  uint32_t dwZero2;
  const char* pszName;
};

// Records of entries that the adapter answers without reading them.
struct VEFILEBINFO {
  uint16_t wSize;
};
struct VESIGINFO {
  uint16_t wSize;
};

inline constexpr uint32_t kVePattManParamsSize = 16;
struct tagVEPATTMAN_PARAMS {
  uint32_t dwSize;  // kVePattManParamsSize
  uint32_t dwPatternsToKeep;
  uint32_t dwOldIdbFilesToCarryForward;
  uint32_t dwSaveOldXdbFiles;
};
static_assert(sizeof(tagVEPATTMAN_PARAMS) == kVePattManParamsSize);

struct THREAT_CAT_SETTINGS;  // daemon/greyware.h

// ---- The adapter's implementations.
VERESULT i2__VEInit(VEHANDLE* handle, VENotifyCallback cbNotify, VEVirusFoundCallback cbVirusFound);
VERESULT i2__VEDeInit(VEHANDLE handle);
VERESULT i2__VEScanFile(VEHANDLE handle, VEFILEINFO* info, THREAT_CAT_SETTINGS* settings);
VERESULT i2__VEGetVirusBehaviorHeader(VEHANDLE handle, VEFILEBINFO* info);
VERESULT i2__VEScanVirusBehaviorHeader(VEHANDLE handle, VEFILEBINFO* info);
VERESULT i2__VECleanFile(VEHANDLE handle, VECLEANINFO* info);
VERESULT i2__VEGetInfo(VEHANDLE handle, VEINFO** info);
VERESULT i2__VEGetCriticalDiskData(VEHANDLE handle, int drive, VECRITICALDATA* data);
VERESULT i2__VESetCriticalDiskData(VEHANDLE handle, VECRITICALDATA* data);
VERESULT i2__VEScanCriticalDiskData(VEHANDLE handle, VEDISKINFO* info);
VERESULT i2__VECleanCriticalDiskData(VEHANDLE handle, VEDISKINFO* info);
VERESULT i2__VEScanMemory(VEHANDLE handle, VEMEMINFO* info);
VERESULT i2__VELoadPatternFile(VEHANDLE handle, VEPATTINFO* info, VELOADPATTERNSTATUS* status);
VERESULT i2__VEFreePatternFiles(VEHANDLE handle, uint8_t flag);
VERESULT i2__VELoadSignature(VEHANDLE handle, VESIGINFO* info, uint32_t* id);
VERESULT i2__VEUnloadSignature(VEHANDLE handle, uint32_t id);
VERESULT i2__VEEnableSignature(VEHANDLE handle, uint32_t id, uint8_t enable);
VERESULT i2__VEEnumSignatures(VEHANDLE handle, VESIGNATUREINFO* info);
VERESULT i2__VEGetVirusInfo(VEHANDLE handle, const uint32_t* virusId, const void* unused, char* name);
VERESULT i2__VESetPattManParameters(const tagVEPATTMAN_PARAMS* params);
VERESULT i2__VEGetSignatureVirusCount(VEHANDLE handle, uint32_t* count);
