// The update plug-in's command side: the controller that takes "Update_Now"
// from the host and from the scan broker plug-in, admits one update command
// at a time and runs one pass every 5 seconds (on the command thread), and
// the command that runs one in-process update session on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "orbd/include/orbplugin.h"
#include "scanbroker/plugincmd/command.h"
#include "scanbroker/plugincmd/commandcontroller.h"

class CTFCommand : public CCommand {
 public:
  CTFCommand(const char* name, const char* commandId, int32_t type);
  // Waits for the worker when it was started.
  ~CTFCommand() override;

  uint32_t GetCommandType() override { return static_cast<uint32_t>(type_); }
  int32_t Run() override;
  int32_t Cancel() override { return 0; }

  int32_t InternalStatus() const { return internalStatus_.load(); }
  // Waits for a started worker to end.
  void JoinWorker() {
    if (worker_.joinable()) worker_.join();
  }

 private:
  static int WorkerThread(CTFCommand* command);

  int32_t type_;
  std::atomic<int32_t> internalStatus_{0};
  std::thread worker_;
  int32_t startError_ = -1;
};

class CTfCommandController : public CCommandController {
 public:
  CTfCommandController();

  // The controller of the process, made on first use; null when memory is short.
  static CTfCommandController* GetInstance();

  int32_t AddNewCommand(const char* command, const char* commandId, const char* feature, const char* name,
                        void* userData, int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime,
                        int32_t stateId, int32_t percentComplete, int32_t subStateId, const char* subStateDesc,
                        int32_t estimatedDuration) override;
  int32_t AddNewCommandLocal(const char* command, const char* commandId, const char* feature, const char* name,
                             void* userData, int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime,
                             int32_t stateId, int32_t percentComplete, int32_t subStateId,
                             const char* subStateDesc, int32_t estimatedDuration, ICMDProcessor* processor) override;
  bool CanStart(CCommand* command, const Queue& chosen) override;
  int32_t ProcessCommands() override;
  // Waits until the updates of the running commands have ended (shutdown).
  void FinishRunning();

 private:
  int32_t Add(const char* commandId, const char* name, int64_t arriveTime, ICMDProcessor* processor);
};

// The host's callbacks for processor "TF".
int TfNotifyNewCommand(const char* command, const char* commandId, const char* feature, const char* name,
                       void* userData, int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime, int stateId,
                       int percentComplete, int subStateId, const char* subStateDesc, int estimatedDuration);
int TfNotifyUpdateStatus(void* userData);
