// The found-virus callback: the engine reports each detection here while a
// file is scanned. The callback turns the report into a threat event, has it
// processed (actions, verdict, logging) and writes the verdict into the scan
// request. This header holds the parts of that work that depend only on the
// report's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/platform/wintypes.h"
#include "daemon/scan/scancontext.h"

inline constexpr size_t kAltVirusNameSize = 80;
// The message that names a summary of several risks ("Multiple Risks").
inline constexpr DWORD kMultipleRisksMessage = 1928;

// The report's name fields as the callback reads and may rewrite them.
struct ReportNames {
  DWORD virusId = 0;
  std::string virusName{};  // szVirusName
  std::string altName{};    // the alternative name (79 characters)
  DWORD altId = 0;
  bool aggregate = false;
  bool deferred = false;
  DWORD memberRiskCount = 0;
};

// Chooses the name and id of the event from the report and rewrites the
// alternative name and id as the summary rules ask. Returns the name for the
// scan request (cut to 31 characters); `names.virusId` is the event's id.
std::string ChooseVirusName(ReportNames& names);

// The volume number text of a boot sector or master boot record detection.
std::string BootSectorVolumeText(DWORD volumeId);
std::string MasterBootVolumeText(DWORD volumeId, DWORD nodeAccessFlags);

// The event's description: the display name, and for an object inside a
// container ">>" and the member's place in it (its display path, which
// separates nested members with ">>" too): "/srv/a.tar.gz>>a.tar>>eicar.com".
inline constexpr char kMemberSeparator[] = ">>";
std::string DetectionDescription(const char* displayName, DWORD virusType, const char* memberName);

// The extra text attached when the engine passed a non-empty text (the
// file's hash) and a number (its size); empty otherwise.
std::string DetectionExtraText(const char* text, uint64_t number);

// The access flags an event keeps of the node's.
inline constexpr DWORD kEventAccessMask = 0x2000207;

// Members of a summary still waiting for an outcome.
DWORD RemainingMembers(DWORD riskCount, DWORD cleaned, DWORD deleted);

// After the threat processing: an excepted detection no longer counts as a
// risk of the summary; excepted and non-threat events end the callback.
bool VerdictEndsCallback(DWORD verdict);
