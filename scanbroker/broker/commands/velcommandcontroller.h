// The scan broker's command controller: turns the host's "AV" commands into
// command objects, lets one scan run at a time, and runs the processing pass
// the event forwarder calls. Also the two callbacks registered with the
// host's ICMDProcessor.
#pragma once

#include <cstdint>
#include <string>

#include "scanbroker/plugincmd/commandcontroller.h"

namespace sb {
// AddNewCommand's answer for a command it refuses (an unknown name, a
// deletion without ids, a cancel whose target cannot be read); the host then
// ends the command in state 4.
inline constexpr int32_t kCommandRefused = 3;
}  // namespace sb

class CVelCommandController : public CCommandController {
 public:
  CVelCommandController();
  ~CVelCommandController() override;

  int32_t AddNewCommand(const char* command, const char* commandId, const char* feature, const char* name,
                        void* userData, int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime,
                        int32_t stateId, int32_t percentComplete, int32_t subStateId, const char* subStateDesc,
                        int32_t estimatedDuration) override;
  int32_t AddNewCommandLocal(const char*, const char*, const char*, const char*, void*, int64_t, uint64_t,
                             uint64_t, int32_t, int32_t, int32_t, const char*, int32_t, ICMDProcessor*) override {
    return plugincmd::kNotImplemented;
  }
  bool CanStart(CCommand* command, const Queue& chosen) override;
  int32_t ProcessCommands() override;

  int32_t Enqueue(CCommand* command, uint64_t arriveTime);
  void CancelPendingById(const std::string& id);
  void CancelPendingByType(uint32_t bits);

 private:
  int32_t AddCancel(const char* command, const char* commandId, const char* name, uint64_t arriveTime);
};

CVelCommandController* GetVelCommandController();
void ReleaseVelCommandController();

int VelNotifyNewCommand(const char* command, const char* commandId, const char* feature, const char* name,
                        void* userData, int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime,
                        int stateId, int percentComplete, int subStateId, const char* subStateDesc,
                        int estimatedDuration);
int VelNotifyUpdateStatus(void* userData);
