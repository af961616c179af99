/*
 * Decides whether a file access calls for a scan, which flags the scan runs with and which verdict
 * its result becomes.
 */
#include "daemon/rtsnode.h"

#include "base/account.h"
#include "daemon/rtsnode_status.h"
#include "daemon/threatevent.h"

// Every flag keeps its own column, blank when clear, so the text is always ten characters long:
// 0x3 gives two blanks, RW and six blanks.
std::string AccessFlagLetters(DWORD accessFlags) {
  static constexpr struct {
    DWORD bit;
    char letter;
  } kLetters[] = {{0x10000, 'S'}, {0x400, 'I'},     {0x1, 'R'},       {0x2, 'W'},   {0x4, 'E'},
                  {0x80, 'C'},    {0x80000, 'B'},   {0x2000000, 'N'}, {0x200, 'D'}, {0x400000, 'L'}};
  std::string letters;
  for (const auto& l : kLetters) letters += (accessFlags & l.bit) ? l.letter : ' ';
  return letters;
}

bool AccessCallsForScan(DWORD accessFlags) {
  return (accessFlags & kAccessScanRequested) && (accessFlags & kAccessScanKinds);
}

DWORD RtsScanFlags(const RtsOptions& options) {
  DWORD flags = kRtsScanBase;
  if (options.zipFile) flags |= kRtsScanZip;
  if (options.softmice) flags |= kRtsScanSoftmice;
  if (options.fileType != 1) flags |= kRtsScanAllTypes;
  return flags;
}

bool TrapSkipsScan(const RtsOptions& options, bool inExts, bool inSecondInclusions) {
  return options.trap && options.fileType == 1 && !inExts && !inSecondInclusions;
}

DWORD FinishRtsScan(const RtsScanResult& scan, const char* displayName, const Sid& user) {
  DWORD verdict = scan.requestResult;
  if (scan.scanResult != 0) {
    // A skipped file leaves before the recording below, so it is not counted as scanned.
    if (scan.scanResult == kScanFileSkipped) return 0;
    verdict = kVerdictUnhandled;
  }
  RtsRecordScanned(scan.memberCount + 1, displayName, user);
  return verdict;
}

// A verdict with its top bit set is negative here and leaves the last infected file in place.
DWORD FinishRtsVerdict(DWORD verdict) {
  if (static_cast<int32_t>(verdict) >= 0) ClearLastInfectedFile();
  return verdict;
}
