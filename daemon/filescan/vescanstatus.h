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

  // What one walk's member detections asked of the container, for its
  // summary report (reset at each walk).
  uint32_t memberRisks;          // member detections that count as risks
  uint32_t membersCleaned;       // members answered "changed" (repaired in place)
  uint32_t membersDeleted;       // members answered "delete" (removed from the container)
  bool quarantineRequested;      // a member's quarantine falls to the container as a whole
  bool rebuildApplied;           // the rebuilt container replaced the file
  uint32_t backupItem;           // the container's backup item, 0 when none
  char rebuildNote[256];         // why a rebuilt container did not replace the file ("" when it did)
  uint32_t firstThreatId;        // the first member threat: names the summary
  char firstThreat[80];
  // A member's first scan only looks: a threat it finds is held back
  // (heldThreat) and reported by a second scan, which is not counted again.
  bool holdReports;
  bool heldThreat;
  bool uncountedScan;
};
