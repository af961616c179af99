// The system event log's packer: the records after the last one the server
// confirmed, at most the packer's share of the request, one line of 27
// backquote-separated fields each. The last record sent is stored only once
// the posting succeeded.
#pragma once

#include <string>

#include "orbd/logs/logspacker.h"

namespace orb {

class SysLogPacker : public ILogPacker {
 public:
  explicit SysLogPacker(UploadPositions* positions) : positions_(positions) {}

  bool IsEnabled() override;
  bool Init(int logTypes, int maxRecords, const cve::CVEContext* context, IKoLog* eventLog) override;
  int CountToPack() override;
  int Pack(FILE* file, int totalCount) override;
  void UpdatePackfileHeader(PackfileHeader* header, int sectionSize) override;
  void PostUpload(bool success) override;

  // One record's line (CR LF ended) in `line`; false when it cannot be read.
  bool PackRecord(uint64_t number, KoLogEventRecord* record, std::string* line);

 private:
  void ReadSettings();

  UploadPositions* positions_;
};

// A fresh random (version 4) UUID as 32 upper-case hexadecimal digits.
std::string NewRecordIdentifier();

}  // namespace orb
