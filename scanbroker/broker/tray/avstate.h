// The antivirus status document `<avstate version="1.0">`: whether the
// scanning daemon runs, the real-time protection code and, while it runs,
// the definitions in use, the last virus and scan times, the worst
// infection type and the product version. The collector keeps the values of
// the previous report, so after the first, complete document only changed
// elements are sent.
#pragma once

#include <cstdint>
#include <string>

struct AvStateInfo {
  uint32_t patternFileRevision = 0;
  uint32_t usingPattern = 0;
  uint32_t patternFileSequence = 0;
  uint8_t patternFileDate[8] = {};
  uint8_t timeOfLastVirus[8] = {};
  uint8_t timeOfLastScan[8] = {};
  uint32_t worstInfectionType = 0;
  bool running = false;
  uint32_t protectionCode = 4;
  uint32_t productVersion = 0;
  std::string decAbiVer;
};

void ClearAvStateInfo(AvStateInfo* record);
// 0, or 0x80070000 | the low 16 bits of the registry error.
int32_t ReadAvStateInfo(AvStateInfo* record);

class CVelOpStateCollector {
 public:
  CVelOpStateCollector();
  virtual ~CVelOpStateCollector();
  virtual int32_t Initialize();
  virtual int32_t Uninitialize();

  static int32_t CopyInfo(AvStateInfo* destination, const AvStateInfo* source);
  int32_t Collect();
  // For tests: collects from a record given instead of the live sources.
  int32_t CollectFrom(const AvStateInfo* fresh);

  AvStateInfo previous;
  AvStateInfo current;
};

// 0 when a document was appended to *out, 1 when there was nothing to
// report (or no collector).
int32_t BuildAvStateDocument(std::string* out, CVelOpStateCollector* collector, bool changesOnly);
