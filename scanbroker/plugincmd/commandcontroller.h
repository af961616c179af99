// The abstract command controller both plug-ins derive from: the pending
// and run queues (owning their commands), the per-command status receivers,
// the named recursive mutex that serialises all queue work, and the generic
// passes (duplicate removal, start, status reports).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/platform/wintypes.h"
#include "orbd/include/orbplugin.h"
#include "scanbroker/plugincmd/command.h"

class CCommandController {
 public:
  using Queue = std::deque<CCommand*>;

  CCommandController();
  virtual ~CCommandController();
  CCommandController(const CCommandController&) = delete;
  CCommandController& operator=(const CCommandController&) = delete;

  virtual void SetCmdProcessor(ICMDProcessor* processor);
  // A command from the host (the new-command callback's arguments).
  virtual int32_t AddNewCommand(const char* command, const char* commandId, const char* feature,
                                const char* name, void* userData, int64_t arriveTime, uint64_t beginTime,
                                uint64_t lastUpdateTime, int32_t stateId, int32_t percentComplete,
                                int32_t subStateId, const char* subStateDesc, int32_t estimatedDuration) = 0;
  // A command from another plug-in; `processor` receives its reports.
  virtual int32_t AddNewCommandLocal(const char* command, const char* commandId, const char* feature,
                                     const char* name, void* userData, int64_t arriveTime, uint64_t beginTime,
                                     uint64_t lastUpdateTime, int32_t stateId, int32_t percentComplete,
                                     int32_t subStateId, const char* subStateDesc, int32_t estimatedDuration,
                                     ICMDProcessor* processor) = 0;
  // Whether a pending command may start now, given those already chosen in
  // this pass (in arrival order).
  virtual bool CanStart(CCommand* command, const Queue& chosen) = 0;
  virtual int32_t ReportRunningStatus();
  virtual int32_t RemoveDuplicates();
  virtual int32_t StartCommands();
  virtual void Reject(CCommand* command, int32_t code);
  virtual int32_t ProcessCommands() = 0;
  virtual int32_t ReportQueue(Queue& queue);
  virtual int32_t ReportStatus(CCommand* command);

  int32_t CreateLock();
  // 0 when the mutex is held by the caller (release with Unlock), else
  // 0x80004005: only a completed wait holds it.
  int32_t Lock();
  void Unlock();
  int32_t ReportOne(CCommand* command);

  // Holds the controller's mutex for a scope; ok() tells whether it is held.
  class Hold {
   public:
    explicit Hold(CCommandController* controller) : controller_(controller), result_(controller->Lock()) {}
    ~Hold() {
      if (result_ == 0) controller_->Unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    bool ok() const { return result_ == 0; }
    int32_t result() const { return result_; }

   private:
    CCommandController* controller_;
    int32_t result_;
  };

  // Read by tests and the derived passes, with the lock held.
  Queue& pendingQueue() { return pending_; }
  Queue& runQueue() { return running_; }

 protected:
  void SetMutexName(const char* name) { mutexName_ = name ? name : ""; }
  // The receiver of one command's reports, instead of the default.
  void SetStatusReceiver(CCommand* command, ICMDProcessor* processor) { statusMap_[command] = processor; }
  // Erases the status-map entries of a command that is being retired.
  void EraseStatusReceiver(CCommand* command) { statusMap_.erase(command); }
  // The current time as a FILETIME.
  static uint64_t Now();

  // Made at the first Lock of any thread (or by CreateLock): the host's
  // threads and the plug-in's own may race to make it.
  std::atomic<HANDLE> mutex_{nullptr};
  std::mutex createLock_;
  std::string mutexName_;
  Queue pending_;
  Queue running_;
  // Set by the plug-in's start while host threads may already report.
  std::atomic<ICMDProcessor*> processor_{nullptr};
  std::map<CCommand*, ICMDProcessor*> statusMap_;
};
