// The packer of the scan broker's extension log, a ring of slots numbered
// from 0: two header lines, then one tab-separated line per record read
// after the last slot the server confirmed.
//
// Records leave the ring's unread part as they are read, so the packer keeps
// the records of a pack until the posting is confirmed (PendingExtRecords),
// packs them again first after a failed posting, and stores the slot only
// once the server has them. A pack holds at most 9999 records, what its
// four-digit count line can say.
#pragma once

#include <string>

#include "orbd/logs/logspacker.h"

namespace orb {

inline constexpr int kMaxExtRecordsPerPack = 9999;
inline constexpr uint64_t kBeforeFirstSlot = ~uint64_t(0);

// The extension named "ScanBroker" (any letter case), or null.
ITechnologyExtension* GetScanBrokerExtLog(IKoLog* eventLog);

enum class ExtEventOutcome { Built, BeyondLast, Unusable, Stop };

// Reads one slot into `raw` (the stored text), then builds its line.
ExtEventOutcome PackEvent(ITechnologyExtension* extension, uint64_t slot, const cve::CVEContext& context,
                          std::string* raw, std::string* line);
// The line of a stored record text (CR LF ended); false when unusable.
bool BuildExtLine(ITechnologyExtension* extension, const char* raw, const cve::CVEContext& context,
                  std::string* line);

class ExtLogPacker : public ILogPacker {
 public:
  ExtLogPacker(UploadPositions* positions, PendingExtRecords* pending)
      : positions_(positions), pending_(pending) {}

  bool IsEnabled() override;
  bool Init(int logTypes, int maxRecords, const cve::CVEContext* context, IKoLog* eventLog) override;
  int CountToPack() override;
  int Pack(FILE* file, int totalCount) override;
  void UpdatePackfileHeader(PackfileHeader* header, int sectionSize) override;
  void PostUpload(bool success) override;

 private:
  void ReadSettings();
  void SaveSettings(uint64_t slot);

  UploadPositions* positions_;
  PendingExtRecords* pending_;
  ITechnologyExtension* extension_ = nullptr;
  int inFlight_ = 0;  // pending records this pack carried
};

}  // namespace orb
