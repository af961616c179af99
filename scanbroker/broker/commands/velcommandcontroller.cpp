/*
 * Turns named host commands into command objects and drives them to their end. AddNewCommand puts
 * an object in pending_; each ProcessCommands pass starts what CanStart allows, runs everything in
 * running_, reports changes and deletes what has finished. Both take the controller mutex through
 * Hold, and the queue helpers rely on their caller having it. The queues hold owning raw pointers,
 * so a command must leave its queue before it is deleted or handed to a cancel.
 */
#include "scanbroker/broker/commands/velcommandcontroller.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "scanbroker/broker/commands/reportrelay.h"
#include "scanbroker/broker/commands/sbcommands.h"
#include "scanbroker/broker/commands/xpathvalues.h"
#include "scanbroker/broker/plugin/sbglobals.h"

namespace {

// Guards only the gVelController pointer; the queues are covered by the controller's own mutex.
std::mutex gVelControllerLock;
CVelCommandController* gVelController = nullptr;

bool FinishedSb(CCommand* command) {
  const int32_t state = command->GetState();
  return state == COMMANDSTATUS_ERROR || state == COMMANDSTATUS_COMPLETED || state == COMMANDSTATUS_CANCELLED;
}

}  // namespace

CVelCommandController::CVelCommandController() { SetMutexName("Vel Plugin Command Mutex"); }

// Clears the global only if it still points here, so that destroying a detached controller cannot
// drop a newer one.
CVelCommandController::~CVelCommandController() {
  std::lock_guard<std::mutex> hold(gVelControllerLock);
  if (gVelController == this) gVelController = nullptr;
}

CVelCommandController* GetVelCommandController() {
  std::lock_guard<std::mutex> hold(gVelControllerLock);
  if (!gVelController) gVelController = new CVelCommandController();
  return gVelController;
}

// The pointer is detached under the lock but deleted outside it, because the destructor takes the
// same non-recursive mutex and would deadlock. Pointers obtained earlier dangle afterwards, and a
// later GetVelCommandController creates a new controller.
void ReleaseVelCommandController() {
  CVelCommandController* controller = nullptr;
  {
    std::lock_guard<std::mutex> hold(gVelControllerLock);
    controller = gVelController;
    gVelController = nullptr;
  }
  delete controller;
}

// Takes ownership of the command and reports it at once, so the host hears of it before any pass
// has run.
int32_t CVelCommandController::Enqueue(CCommand* command, uint64_t arriveTime) {
  if (!command) return plugincmd::kBadArgument;
  command->SetArriveTime(arriveTime);
  pending_.push_back(command);
  ReportStatus(command);
  return 0;
}

// Names are matched exactly, including case. A negative result is a failure, 0 means queued, and
// kCommandRefused is a positive answer that VelNotifyNewCommand passes on.
int32_t CVelCommandController::AddNewCommand(const char* command, const char* commandId, const char*,
                                             const char* name, void*, int64_t arriveTime, uint64_t, uint64_t,
                                             int32_t, int32_t, int32_t, const char*, int32_t) {
  // Tested first because building a std::string from a null pointer is undefined.
  if (!name) return plugincmd::kBadArgument;
  const uint64_t arrive = static_cast<uint64_t>(arriveTime);
  sb::LogF("ScanBroker: adding command name=%.1024s, arr_time=%ul", name, static_cast<uint32_t>(arrive));
  Hold hold(this);
  if (!hold.ok()) return hold.result();
  const std::string commandName = name;
  if (commandName == "ScanNow_Custom") {
    return Enqueue(new CScanCommand(name, commandId, sb::kTypeScan), arrive);
  }
  if (commandName == "ApOn") return Enqueue(new CEGOnCommand(name, commandId, 8), arrive);
  if (commandName == "Update_ScanNow_Custom") {
    // Type 3 includes bit 0, so the combo counts as a scan even while its update step runs, and no
    // other scan starts beside it. The steps have type 0 and never enter a queue; the combo owns
    // them and runs them in the order added.
    auto* combo = new CComboCommand(name, commandId, 3);
    combo->AddSubCommand(new CTFCommand("Update_Now", commandId, 0));
    combo->AddSubCommand(new CScanCommand("ScanNow_Custom", commandId, 0));
    return Enqueue(combo, arrive);
  }
  if (commandName == "CancelScan") return AddCancel(command, commandId, name, arrive);
  if (commandName == "DeleteQuarantine") {
    std::vector<std::string> values;
    // The values are read before the command is created, so a refusal leaves nothing to free.
    if (!sb::GetXPathValues(command, sb::kVbinIdXPath, &values)) {
      sb::LogF("ScanBroker: DeleteQuarantine names no quarantine item");
      return sb::kCommandRefused;
    }
    auto* quarantine = new CQuarantineCommand(name, commandId, 0, 0);
    for (const std::string& value : values) quarantine->AddVbinId(value.c_str());
    return Enqueue(quarantine, arrive);
  }
  sb::LogF("ScanBroker: Ignoring unrecognized command: %.1024s.", name);
  return sb::kCommandRefused;
}

int32_t CVelCommandController::AddCancel(const char* command, const char* commandId, const char* name,
                                         uint64_t arriveTime) {
  bool valid = false;
  const std::string target = sb::CancelTarget(command, &valid);
  if (!valid) {
    // Two targets, or none readable: cancelling every scan on a guess
    // would stop work the server never meant to stop.
    sb::LogF("ScanBroker: CancelScan names no single target: nothing cancelled");
    return sb::kCommandRefused;
  }
  auto* cancel = new CCancelScanCommand(name, commandId, 4);
  // Waiting commands are cancelled before the running one is looked up. An id selects a command of
  // whatever type, while an empty target selects by the scan bit.
  if (!target.empty()) {
    CancelPendingById(target);
  } else {
    CancelPendingByType(sb::kTypeScan);
  }
  auto found = std::find_if(running_.begin(), running_.end(), [&target](CCommand* running) {
    return target.empty() ? (running->GetCommandType() & sb::kTypeScan) != 0 : running->GetCommandId() == target;
  });
  // Ownership passes from running_ to the cancel command. Left in the queue, the target would be
  // run twice per pass and deleted twice. If nothing is running, the cancel has no target and
  // completes on its first Run.
  if (found != running_.end()) {
    CCommand* runningTarget = *found;
    running_.erase(found);
    EraseStatusReceiver(runningTarget);
    cancel->SetTarget(runningTarget);
  }
  return Enqueue(cancel, arriveTime);
}

// Only the first match is cancelled. The state is set before the report so that the host sees
// CANCELLED, and the deletion comes last because the steps before it still use the command.
void CVelCommandController::CancelPendingById(const std::string& id) {
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&id](CCommand* pending) { return pending->GetCommandId() == id; });
  if (found == pending_.end()) return;
  CCommand* command = *found;
  pending_.erase(found);
  command->SetState(COMMANDSTATUS_CANCELLED);
  ReportStatus(command);
  EraseStatusReceiver(command);
  delete command;
}

void CVelCommandController::CancelPendingByType(uint32_t bits) {
  // The matches are collected first, since erasing from pending_ while walking it would upset the
  // loop. With A, B and C waiting and B no scan, C is cancelled, then A, and B stays.
  std::vector<CCommand*> chosen;
  for (CCommand* pending : pending_) {
    if (pending->GetCommandType() & bits) chosen.push_back(pending);
  }
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    pending_.erase(std::find(pending_.begin(), pending_.end(), *it));
    (*it)->SetState(COMMANDSTATUS_CANCELLED);
    ReportStatus(*it);
    EraseStatusReceiver(*it);
    delete *it;
  }
}

// Commands without the scan bit may always start, so a cancel (type 4) is not held up by the scan
// it is to stop. Looking at running_ alone would miss a scan already in chosen.
bool CVelCommandController::CanStart(CCommand* command, const Queue& chosen) {
  if (!command) return false;
  if ((command->GetCommandType() & sb::kTypeScan) == 0) return true;
  for (CCommand* running : running_)
    if (running->GetCommandType() & sb::kTypeScan) return false;
  for (CCommand* other : chosen)
    if (other->GetCommandType() & sb::kTypeScan) return false;
  return true;
}

int32_t CVelCommandController::ProcessCommands() {
  Hold hold(this);
  if (!hold.ok()) return hold.result();
  RemoveDuplicates();
  StartCommands();
  std::vector<CCommand*> finished;
  // Run may not add to the run queue, but walk by index all the same.
  for (size_t i = 0; i < running_.size(); ++i) {
    CCommand* command = running_[i];
    const CCommand::Status before = command->Snapshot();
    command->Run();
    const CCommand::Status after = command->Snapshot();
    // Only the net effect of Run counts: a description that is cleared and then set to the same
    // text is not reported, while "s=7;f=1200" becoming "s=7;f=1350" is, even with the state
    // unchanged.
    if (before.state != after.state || before.subStateId != after.subStateId ||
        before.subStateDesc != after.subStateDesc || before.percentComplete != after.percentComplete) {
      ReportStatus(command);
    }
    // Deletion waits until the loop is over, because erasing here would shift the indexes and skip
    // a command.
    if (FinishedSb(command)) finished.push_back(command);
  }
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    auto found = std::find(running_.begin(), running_.end(), *it);
    if (found != running_.end()) {
      EraseStatusReceiver(*it);
      running_.erase(found);
    }
    delete *it;
  }
  return hold.result();
}

int VelNotifyNewCommand(const char* command, const char* commandId, const char* feature, const char* name,
                        void* userData, int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime,
                        int stateId, int percentComplete, int subStateId, const char* subStateDesc,
                        int estimatedDuration) {
  CVelCommandController* controller = GetVelCommandController();
  if (!controller) return 1;
  const int32_t result =
      controller->AddNewCommand(command, commandId, feature, name, userData, arriveTime, beginTime, lastUpdateTime,
                                stateId, percentComplete, subStateId, subStateDesc, estimatedDuration);
  // Negative results become 1, a refusal stays 3 and a queued command gives 0.
  if (result < 0) return 1;
  return result == sb::kCommandRefused ? 3 : 0;
}

int VelNotifyUpdateStatus(void*) {
  CVelCommandController* controller = GetVelCommandController();
  if (!controller) return 1;
  return controller->ReportRunningStatus() < 0 ? 1 : 0;
}
