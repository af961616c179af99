// The header of a quarantine item: a fixed record in front of the item's
// scrambled content that tells where the file came from, who owned it, its
// permissions and attribute flags and the event's daily log line. Two layouts
// exist on disk: the current one (15100 bytes) and an older, shorter one
// (14628 bytes) that is read by converting it to the current one. Both are
// packed little-endian records whose offsets are checked below; the host is
// little-endian (x86_64), so they are read and written as they stand.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/files/files.h"
#include "base/platform/wintypes.h"

inline constexpr uint32_t kQuarantineHeaderSize = 15100;
inline constexpr uint32_t kQuarantineOldHeaderSize = 14628;
inline constexpr uint32_t kQuarantineStatBlockSize = 100;
inline constexpr uint32_t kQuarantineStatBlockVersion = 1;
inline constexpr size_t kQuarantinePathSize = 4096;
inline constexpr size_t kQuarantineLogLineSize = 1112;
inline constexpr size_t kQuarantineOldLogLineSize = 640;
inline constexpr size_t kQuarantineStorageNameSize = 48;

// Every content byte is combined with this byte, writing and restoring, so a
// stored threat can neither be opened nor run by accident.
inline constexpr uint8_t kQuarantineScramble = 0xA5;

// Item modes.
inline constexpr uint32_t kQuarantineModeQuarantine = 1;
inline constexpr uint32_t kQuarantineModeBackup = 2;
// Item kinds.
inline constexpr uint32_t kQuarantineItemPlain = 0;
inline constexpr uint32_t kQuarantineItemContainer = 1;
inline constexpr uint32_t kQuarantineItemMember2 = 2;
inline constexpr uint32_t kQuarantineItemNotRestored = 3;

// Results.
inline constexpr DWORD kQuarNoNumber = 0x20000000u;
inline constexpr DWORD kQuarNotWritten = 0x2000000Au;
inline constexpr DWORD kQuarUnreadable = 0x2000000Du;
inline constexpr DWORD kQuarRestoreFailed = 0x2000001Du;
inline constexpr DWORD kQuarBadHeaderSize = 0x20000039u;
inline constexpr DWORD kQuarSomeMembersFailed = 0x20000090u;
inline constexpr DWORD kQuarLogLineUnparsable = 1631;

#pragma pack(push, 1)
// The file status of the source path as the header keeps it (68 bytes).
struct QuarantineFileStat {
  uint64_t device;
  uint32_t inode;
  uint16_t mode;
  uint16_t unused;
  uint32_t links;
  uint32_t uid;
  uint32_t gid;
  uint64_t specialDevice;
  uint32_t size;
  uint32_t accessTime;
  uint32_t modificationTime;
  uint32_t changeTime;
  uint32_t accessTimeAgain;
  uint32_t attributes;
  uint32_t blockSize;
  uint32_t blocks;
};

struct QuarantineItemHeader {
  uint32_t headerSize;  // also the offset of the content
  char displayName[kQuarantinePathSize];
  char logLine[kQuarantineLogLineSize];
  uint32_t mode;
  uint32_t itemNumber;
  // The file-information record of the source file (attributes, times,
  // owner, size), kept in the same form as the file status below.
  QuarantineFileStat fileInfo;
  uint8_t fileInfoSpare[512 - sizeof(QuarantineFileStat)];
  char storageName[kQuarantineStorageNameSize];
  uint32_t volumeId;
  char nodePath[kQuarantinePathSize];
  // The file-status block (100 bytes).
  uint32_t statBlockSize;
  uint32_t statBlockVersion;
  uint32_t reserved1;
  uint32_t fileSystemType;
  uint32_t attributeFlags;
  QuarantineFileStat stat;
  uint32_t quarantineTime;
  uint8_t reserved2[8];
  char sourcePath[kQuarantinePathSize];
  uint32_t copyMarker;
  uint32_t itemKind;
  uint32_t containerNumber;
  uint32_t reserved3;
  uint32_t membersPlain;
  uint32_t membersKind2;
  uint32_t membersNotRestored;
  uint8_t reserved4[996];
};

struct QuarantineOldItemHeader {
  uint32_t headerSize;
  char displayName[kQuarantinePathSize];
  char logLine[kQuarantineOldLogLineSize];
  uint32_t mode;
  uint32_t itemNumber;
  uint8_t fileInfo[512];
  char storageName[kQuarantineStorageNameSize];
  uint32_t volumeId;
  char nodePath[kQuarantinePathSize];
  uint8_t statBlock[kQuarantineStatBlockSize];
  char sourcePath[kQuarantinePathSize];
  uint8_t reserved[1024];
};
#pragma pack(pop)

static_assert(sizeof(QuarantineFileStat) == 68);
static_assert(offsetof(QuarantineFileStat, mode) == 12 && offsetof(QuarantineFileStat, specialDevice) == 28 &&
              offsetof(QuarantineFileStat, size) == 36 && offsetof(QuarantineFileStat, blocks) == 64);
static_assert(sizeof(QuarantineItemHeader) == kQuarantineHeaderSize);
static_assert(offsetof(QuarantineItemHeader, displayName) == 4);
static_assert(offsetof(QuarantineItemHeader, logLine) == 4100);
static_assert(offsetof(QuarantineItemHeader, mode) == 5212);
static_assert(offsetof(QuarantineItemHeader, itemNumber) == 5216);
static_assert(offsetof(QuarantineItemHeader, fileInfo) == 5220);
static_assert(offsetof(QuarantineItemHeader, storageName) == 5732);
static_assert(offsetof(QuarantineItemHeader, volumeId) == 5780);
static_assert(offsetof(QuarantineItemHeader, nodePath) == 5784);
static_assert(offsetof(QuarantineItemHeader, statBlockSize) == 9880);
static_assert(offsetof(QuarantineItemHeader, statBlockVersion) == 9884);
static_assert(offsetof(QuarantineItemHeader, reserved1) == 9888);
static_assert(offsetof(QuarantineItemHeader, fileSystemType) == 9892);
static_assert(offsetof(QuarantineItemHeader, attributeFlags) == 9896);
static_assert(offsetof(QuarantineItemHeader, stat) == 9900);
static_assert(offsetof(QuarantineItemHeader, quarantineTime) == 9968);
static_assert(offsetof(QuarantineItemHeader, reserved2) == 9972);
static_assert(offsetof(QuarantineItemHeader, sourcePath) == 9980);
static_assert(offsetof(QuarantineItemHeader, copyMarker) == 14076);
static_assert(offsetof(QuarantineItemHeader, itemKind) == 14080);
static_assert(offsetof(QuarantineItemHeader, containerNumber) == 14084);
static_assert(offsetof(QuarantineItemHeader, reserved3) == 14088);
static_assert(offsetof(QuarantineItemHeader, membersPlain) == 14092);
static_assert(offsetof(QuarantineItemHeader, membersKind2) == 14096);
static_assert(offsetof(QuarantineItemHeader, membersNotRestored) == 14100);
static_assert(offsetof(QuarantineItemHeader, reserved4) == 14104);
static_assert(sizeof(QuarantineOldItemHeader) == kQuarantineOldHeaderSize);
static_assert(offsetof(QuarantineOldItemHeader, logLine) == 4100);
static_assert(offsetof(QuarantineOldItemHeader, mode) == 4740);
static_assert(offsetof(QuarantineOldItemHeader, itemNumber) == 4744);
static_assert(offsetof(QuarantineOldItemHeader, fileInfo) == 4748);
static_assert(offsetof(QuarantineOldItemHeader, storageName) == 5260);
static_assert(offsetof(QuarantineOldItemHeader, volumeId) == 5308);
static_assert(offsetof(QuarantineOldItemHeader, nodePath) == 5312);
static_assert(offsetof(QuarantineOldItemHeader, statBlock) == 9408);
static_assert(offsetof(QuarantineOldItemHeader, sourcePath) == 9508);
static_assert(offsetof(QuarantineOldItemHeader, reserved) == 13604);

// Fills a current-layout header from the first `size` bytes of an item:
// a current header is taken as it stands, an old one is converted (its size
// word becomes 15100, every field it lacks stays zero). Text fields always
// end in a terminator. kQuarUnreadable when the bytes are shorter than the
// header their size word announces, kQuarBadHeaderSize for any other size
// word. Never reads past `size`.
DWORD ParseQuarantineHeader(const void* bytes, size_t size, QuarantineItemHeader* header);

// The header record of a file status and back.
QuarantineFileStat ToQuarantineStat(const FileStat& record);
FileStat FromQuarantineStat(const QuarantineFileStat& record);

// Scrambles or unscrambles (the same operation) a block in place.
void ScrambleQuarantineBytes(void* data, size_t size);
