// orbd's log provider for the communication library: during a heartbeat it
// packs the system log's and the scan broker's extension log's records not
// yet uploaded (LogsPacker) and learns whether the posting reached the
// server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "comm/store/providers.h"
#include "eventlog/kolog.h"
#include "orbd/logs/logspacker.h"

namespace commlink {

class ClientLogProvider : public cve::LogProvider {
 public:
  ClientLogProvider();
  // Tests: another event log and position store.
  ClientLogProvider(IKoLog* eventLog, orb::UploadPositions* positions, orb::PendingExtRecords* pending);
  ~ClientLogProvider() override;

  std::vector<unsigned char> GetLogs(unsigned int types, int maxRecords, const cve::CVEContext& context,
                                     std::string& postingId, bool passThrough) override;
  void PostingComplete(const std::string& postingId) override;
  void PostingFailed(const std::string& postingId) override;
  unsigned int GetLogTypes() override;
  int GetLogProviderType() override;
  bool IsPendingCriticalEvent() override { return false; }
  void ClearCriticalEventFlag() override {}

  static constexpr unsigned int kLogTypes = 0xE3;

 private:
  IKoLog* eventLog_ = nullptr;
  std::unique_ptr<orb::LogsPacker> packer_;
};

}  // namespace commlink
