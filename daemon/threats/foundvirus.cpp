#include "daemon/threats/foundvirus.h"

#include <algorithm>
#include <cstdio>

#include "daemon/core/messages.h"
#include "daemon/threats/threatevent.h"

namespace {

std::string Cut(const std::string& text, size_t chars) { return text.substr(0, std::min(text.size(), chars)); }

// The alternative name of a summary from its risk count: the member's own
// name for one, "Multiple Risks" for two; any other count keeps the name.
void NameAfterMembers(ReportNames& names) {
  if (names.memberRiskCount == 1) {
    names.altName = Cut(names.virusName, kAltVirusNameSize - 1);
    names.altId = names.virusId;
  } else if (names.memberRiskCount == 2) {
    names.altId = 0;
    names.altName = GetMessageString(kMultipleRisksMessage);
  } else if (!names.deferred) {
    names.altName = Cut(names.virusName, kAltVirusNameSize - 1);
    names.altId = names.virusId;
  }
}

}  // namespace

std::string ChooseVirusName(ReportNames& names) {
  if (names.aggregate && !names.deferred) {
    // A container's summary that brings no name of its own is named after
    // its member risks: the one member threat, or "Multiple Risks" for two.
    if (names.altName.empty()) NameAfterMembers(names);
    names.virusId = names.altId;
    return Cut(names.altName, kRequestVirusNameSize - 1);
  }
  if (names.aggregate && names.deferred) NameAfterMembers(names);
  return Cut(names.virusName, kRequestVirusNameSize - 1);
}

std::string BootSectorVolumeText(DWORD volumeId) { return std::to_string(volumeId - 2048); }

std::string MasterBootVolumeText(DWORD volumeId, DWORD nodeAccessFlags) {
  if (!(nodeAccessFlags & kAccessStorageActed)) return std::to_string(volumeId - 1024);
  DWORD drive = 0;
  if (volumeId < 128)
    drive = volumeId - 1;
  else if (volumeId < 256)
    drive = volumeId - 128;
  else if (volumeId < 512)
    drive = volumeId - 256;
  return std::to_string(drive);
}

std::string DetectionDescription(const char* displayName, DWORD virusType, const char* memberName) {
  std::string description = displayName ? displayName : "";
  if ((virusType & kVirusTypeInContainer) && memberName && *memberName)
    description += std::string(kMemberSeparator) + memberName;
  return description;
}

std::string DetectionExtraText(const char* text, uint64_t number) {
  if (!text || !*text || number == 0) return {};
  char extra[256];
  std::snprintf(extra, sizeof extra, "%d\t%s\t%llu\t%d\t%s", 502, "", static_cast<unsigned long long>(number), 2,
                text);
  return extra;
}

DWORD RemainingMembers(DWORD riskCount, DWORD cleaned, DWORD deleted) { return riskCount - cleaned - deleted; }

bool VerdictEndsCallback(DWORD verdict) { return verdict == kVerdictExcepted || verdict == kVerdictNotThreat; }
