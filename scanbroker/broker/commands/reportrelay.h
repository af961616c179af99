// The controller's status receiver in front of the host's ICMDProcessor.
//
// The host calls the new-command callback while holding its own command
// table lock, and the callback takes the controller mutex; a forwarder pass
// holds the controller mutex while it reports. Reporting straight into the
// host from the pass would take the two locks in the other order and could
// deadlock both threads. So reports made on the forwarder thread during a
// pass are kept in order and handed to the host once the pass has released
// the controller mutex; reports made on the host's own threads go straight
// through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orbd/include/orbplugin.h"

class SbReportRelay : public ICMDProcessor {
 public:
  void SetHost(ICMDProcessor* host) { host_ = host; }
  ICMDProcessor* host() const { return host_; }

  int RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status, const char* processor,
                              const char** names, int count, void* userData) override;
  int UpdateCommandStatus(const char* commandId, uint64_t beginTime, uint64_t lastUpdateTime, int state,
                          int percentComplete, int subState, const char* subStateDesc,
                          int estimatedDuration) override;

  // Reports of the calling thread are kept from now on, until Flush.
  void BeginDeferring();
  // Hands the kept reports to the host, in order, and stops keeping.
  void Flush();

  static SbReportRelay& Instance();

 private:
  struct Kept {
    std::string id;
    uint64_t beginTime;
    uint64_t updateTime;
    int state;
    int percent;
    int subState;
    std::string desc;
    int estimated;
  };
  std::atomic<ICMDProcessor*> host_{nullptr};
  std::mutex keptLock_;
  std::vector<Kept> kept_;
};
