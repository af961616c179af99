#include "daemon/rtsnode.h"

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
