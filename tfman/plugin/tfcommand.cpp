#include "tfman/plugin/tfcommand.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/files/productconf.h"
#include "base/registry/registry.h"
#include "tfman/engine/bextfx.h"
#include "tfman/engine/tflog.h"
#include "tfman/engine/tfxwrap.h"

namespace {

constexpr char kTfCommandModule[] = "tfman.CTFCommand";
constexpr int32_t kTfOutOfMemory = static_cast<int32_t>(0x8007000Eu);
constexpr int32_t kNoUpdatesAvailable = 0x10600;
constexpr int32_t kUpdateFailedSubState = 121;

std::mutex g_tfControllerLock;
std::unique_ptr<CTfCommandController> g_tfController;

}  // namespace

CTFCommand::CTFCommand(const char* name, const char* commandId, int32_t type) : type_(type) {
  if (name) SetName(name);
  if (commandId) SetCommandId(commandId);
}

CTFCommand::~CTFCommand() {
  if (worker_.joinable()) worker_.join();
}

int32_t CTFCommand::Run() {
  const int32_t state = GetState();
  if (state == COMMANDSTATUS_NEW) {
    try {
      worker_ = std::thread(WorkerThread, this);
      startError_ = 0;
    } catch (const std::exception&) {
      startError_ = 11;
    }
    SetState(startError_ == 0 ? COMMANDSTATUS_INPROGRESS : COMMANDSTATUS_ERROR);
  } else if (state == COMMANDSTATUS_INPROGRESS) {
    const int32_t internal = internalStatus_.load();
    if (internal == COMMANDSTATUS_COMPLETED) {
      SetState(COMMANDSTATUS_COMPLETED);
    } else if (internal == COMMANDSTATUS_ERROR) {
      SetState(COMMANDSTATUS_COMPLETED);
      SetSubStateId(kUpdateFailedSubState);
    }
  }
  return 0;
}

int CTFCommand::WorkerThread(CTFCommand* command) {
  if (!command) return 22;
  command->SetState(COMMANDSTATUS_INPROGRESS);
  std::string base;
  GetConfFileValue("BaseDir", base);
  bool succeeded = true;
  CTfxwrap wrap;
  if (wrap.isUpdateLocked(base)) {
    TfLogDebug(kTfCommandModule, "%s: Another Tidefetch session is in progress", "WorkerThread");
  } else {
    const std::string tidefetch = base + "/Tidefetch/";
    const std::string product = base + "/korvalis_antivirus/";
    const std::string caPath = bex::tfx::ProductRootText("CABundlePath");
    const std::string caFile = bex::tfx::ProductRootText("CABundleFile");
    int32_t result;
    {
      bex::tfx::Cbextfx session(tidefetch, product, tidefetch, TfDebugLog(), caPath, caFile);
      result = session.RunSession(0);
    }
    if (result < 0) {
      TfLogError(kTfCommandModule, "%s: Failed to run tidefetch [0x%08x]", "WorkerThread",
                 static_cast<unsigned>(result));
      succeeded = false;
    } else if (result == kNoUpdatesAvailable) {
      TfLogDebug(kTfCommandModule, "%s: No updates available", "WorkerThread");
    } else {
      TfLogDebug(kTfCommandModule, "%s: Successfully ran Tidefetch", "WorkerThread");
    }
  }
  // The percentage first: a finished command is never seen with the old one.
  command->SetPercentComplete(100);
  const int32_t internal = succeeded ? COMMANDSTATUS_COMPLETED : COMMANDSTATUS_ERROR;
  command->internalStatus_.store(internal);
  TfLogDebug(kTfCommandModule, "%s: internalState is marked as %d", "WorkerThread", internal);
  return succeeded ? 0 : 1;
}

CTfCommandController::CTfCommandController() {
  SetMutexName("TFPugin Command Mutex");
  CreateLock();
}

CTfCommandController* CTfCommandController::GetInstance() {
  std::lock_guard<std::mutex> hold(g_tfControllerLock);
  if (!g_tfController) g_tfController.reset(new (std::nothrow) CTfCommandController());
  return g_tfController.get();
}

int32_t CTfCommandController::Add(const char* commandId, const char* name, int64_t arriveTime,
                                  ICMDProcessor* processor) {
  Hold hold(this);
  if (!hold.ok()) return hold.result();
  if (std::string(name) != "Update_Now") return hold.result();
  auto* command = new (std::nothrow) CTFCommand(name, commandId, 0);
  if (!command) return kTfOutOfMemory;
  command->SetArriveTime(static_cast<uint64_t>(arriveTime));
  pending_.push_back(command);
  if (processor) SetStatusReceiver(command, processor);
  ReportStatus(command);
  return hold.result();
}

int32_t CTfCommandController::AddNewCommand(const char*, const char* commandId, const char*, const char* name,
                                            void*, int64_t arriveTime, uint64_t, uint64_t, int32_t, int32_t,
                                            int32_t, const char*, int32_t) {
  if (!name) return plugincmd::kBadArgument;
  return Add(commandId, name, arriveTime, nullptr);
}

int32_t CTfCommandController::AddNewCommandLocal(const char*, const char* commandId, const char*, const char* name,
                                                 void*, int64_t arriveTime, uint64_t, uint64_t, int32_t, int32_t,
                                                 int32_t, const char*, int32_t, ICMDProcessor* processor) {
  if (!name || !processor) return plugincmd::kBadArgument;
  return Add(commandId, name, arriveTime, processor);
}

bool CTfCommandController::CanStart(CCommand* command, const Queue& chosen) {
  if (!command) return false;
  if (command->GetCommandType() != 0) return true;
  for (CCommand* running : running_)
    if (running->GetCommandType() == 0) return false;
  for (CCommand* started : chosen)
    if (started->GetCommandType() == 0) return false;
  return true;
}

int32_t CTfCommandController::ProcessCommands() {
  RemoveDuplicates();
  StartCommands();
  Hold hold(this);
  if (!hold.ok()) return hold.result();
  std::vector<CCommand*> finished;
  for (CCommand* command : running_) {
    const CCommand::Status before = command->Snapshot();
    command->Run();
    const CCommand::Status after = command->Snapshot();
    if (before.state != after.state || before.subStateId != after.subStateId ||
        before.subStateDesc != after.subStateDesc || before.percentComplete != after.percentComplete)
      ReportStatus(command);
    if (after.state == COMMANDSTATUS_COMPLETED || after.state == COMMANDSTATUS_ERROR) finished.push_back(command);
  }
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
    for (auto at = running_.begin(); at != running_.end(); ++at) {
      if (*at == *it) {
        running_.erase(at);
        break;
      }
    }
    EraseStatusReceiver(*it);
    delete *it;
  }
  return hold.result();
}

void CTfCommandController::FinishRunning() {
  Hold hold(this);
  if (!hold.ok()) return;
  for (CCommand* command : running_) static_cast<CTFCommand*>(command)->JoinWorker();
}

int TfNotifyNewCommand(const char* command, const char* commandId, const char* feature, const char* name,
                       void* userData, int64_t arriveTime, uint64_t beginTime, uint64_t lastUpdateTime, int stateId,
                       int percentComplete, int subStateId, const char* subStateDesc, int estimatedDuration) {
  CTfCommandController* controller = CTfCommandController::GetInstance();
  if (!controller) return 1;
  int32_t r = controller->AddNewCommand(command, commandId, feature, name, userData, arriveTime, beginTime,
                                        lastUpdateTime, stateId, percentComplete, subStateId, subStateDesc,
                                        estimatedDuration);
  return r < 0 ? 1 : 0;
}

int TfNotifyUpdateStatus(void*) {
  CTfCommandController* controller = CTfCommandController::GetInstance();
  if (!controller) return 1;
  return controller->ReportRunningStatus() < 0 ? 1 : 0;
}
