// The status of one file scan, kept by the scan routine and handed to the
// container walk, whose members come back into the scan routine with it.
// Its part `part` travels in every report and comes back from the daemon's
// callback.
#pragma once

#include <cstdint>

#include "daemon/engine/pathbuf.h"
#include "daemon/engine/veapi.h"

struct VeHandleRecord;

inline constexpr uint32_t kScanStatusValid = 0x76546341;  // "AcTv"
inline constexpr uint8_t kArchiveMaybe = 0x81;

struct ScanStatus {
  uint32_t validity;        // kScanStatusValid while live
  uint8_t archiveType;      // kArchiveMaybe when the file may be a container
  uint8_t memberByte;       // 1 while a member is scanned
  VEFILEINFO* request;      // the request of the outer file
  VeHandleRecord* handle;
  VeFileContext fileContext;  // a member's data file
  VESCANSTATUSPART part;
  uint16_t zipLevel;
  uint32_t filesScanned;    // files the engine scanned for this status
  uint32_t threatsSeen;     // threat lists met (the file and its members)
  uint32_t memberThreats;   // reports made for members
  bool walkPending;         // the file may still be walked after a detection of its own
  bool memberRepairs;       // members the callback asks to repair are repaired (first walk only)

  // Owned by the container walk.
  const char* containerName;
  char* displayPath;
  char* memberName;
  char* dataFileText;
  uint32_t depth;
  uint32_t configuredDepth;
  uint32_t memberWord;      // 1 while the walk hands over a member
  uint16_t resultWord;
  uint32_t canModify, canReplace, canDelete;
  uint32_t actionState;
  uint16_t scannedCount, seenCount;
  char memberNameCopy[260];
  PathBuffer* containerPath;  // the container's path with the member names appended
};
