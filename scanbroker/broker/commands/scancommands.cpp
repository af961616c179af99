// The scan, cancel and update-then-scan commands.
#include <cinttypes>
#include <cstdio>
#include <typeinfo>

#include "scanbroker/broker/commands/sbcommands.h"
#include "scanbroker/broker/commands/scanregistry.h"
#include "scanbroker/broker/plugin/sbglobals.h"
#include "scanbroker/broker/tray/trayclient.h"

namespace sb {

// Values 0 to 13 index the table, so its order must follow the daemon's status numbers; 14, 15 and
// values above 17 give "Unknown status". The 4, 10 and 16 tested in QueryStatus read here as Done,
// Aborted and Suspended.
const char* ScanStatusName(uint32_t status) {
  static const char* const kNames[] = {"No scan",
                                       "Starting",
                                       "Started",
                                       "Stopping",
                                       "Done",
                                       "Scanning directories",
                                       "Scanning boot sector",
                                       "Scanning memory",
                                       "Scanning files",
                                       "Never run",
                                       "Aborted",
                                       "Queued",
                                       "Delayed",
                                       "Scanning proccesses"};
  if (status < sizeof(kNames) / sizeof(kNames[0])) return kNames[status];
  if (status == 16) return "Suspended";
  if (status == 17) return "Resumed";
  return "Unknown status";
}

}  // namespace sb

namespace {

bool EndedSb(int32_t state) {
  return state == COMMANDSTATUS_COMPLETED || state == COMMANDSTATUS_CANCELLED || state == COMMANDSTATUS_ERROR;
}

// What Start returns when TrayStartScan answers 124: 0x80070000 | 0x7C. Run compares against it to
// tell a start worth retrying from a real failure.
constexpr int32_t kScanNotInitialized = static_cast<int32_t>(0x8007007Cu);

}  // namespace

CScanCommand::CScanCommand(const char* name, const char* commandId, uint32_t type) : type_(type) {
  SetName(name);
  SetCommandId(commandId);
}

// NEW starts the scan, INPROGRESS polls it, and an ended command is left as it is. The outcome is
// carried by the state, not by the return value, which is 0 even when the start failed.
int32_t CScanCommand::Run() {
  switch (GetState()) {
    case COMMANDSTATUS_NEW: {
      const int32_t result = Restart();
      if (result >= 0) {
        sb::LogF("ScanBroker: setting cmdState=INPROGRESS");
        SetState(COMMANDSTATUS_INPROGRESS);
      } else if (result == kScanNotInitialized) {
        // The state stays NEW, so the next Run goes through Restart again; nothing here limits the
        // number of tries.
        sb::LogF("ScanBroker: wardend is not initialized, will try again");
      } else {
        sb::LogF("ScanBroker: settings cmdStatus=COMMANDSTATUS_ERROR");
        SetState(COMMANDSTATUS_ERROR);
        SetSubStateId(sb::kSubScanStartFailed);
      }
      return 0;
    }
    case COMMANDSTATUS_INPROGRESS:
      // The result can be ignored: a failed query has already set internalState_ to ERROR, which
      // the tests below turn into the command's state.
      QueryStatus();
      if (internalState_ == COMMANDSTATUS_COMPLETED) {
        SetState(COMMANDSTATUS_COMPLETED);
        sb::LogF("ScanBroker: cmdStatus=COMPLETED since internalState=COMPLETED");
      } else if (internalState_ == COMMANDSTATUS_ERROR) {
        SetState(COMMANDSTATUS_ERROR);
        sb::LogF("ScanBroker: cmdStatus=ERROR since internalState=ERROR");
      } else if (internalState_ == COMMANDSTATUS_CANCELLED) {
        SetState(COMMANDSTATUS_CANCELLED);
        sb::LogF("ScanBroker: cmdStatus=CANCELLED since internalState=CANCELLED");
      }
      return 0;
    case COMMANDSTATUS_COMPLETED:
    case COMMANDSTATUS_CANCELLED:
    case COMMANDSTATUS_ERROR:
      return 0;
    default:
      return plugincmd::kFail;
  }
}

int32_t CScanCommand::Cancel() { return sb::TrayStopScan(); }

// The answer of the stop is dropped, so a stop that fails does not prevent the start.
int32_t CScanCommand::Restart() {
  sb::TrayStopScan();
  return Start();
}

// The order matters. CopyScanOptions empties and refills the target key, so a status reset made
// before it would be lost, and both must be in place before the daemon starts. Each failure leaves
// its text in the sub-state description and returns a negative code.
int32_t CScanCommand::Start() {
  char text[4096];
  int32_t result = sb::CopyScanOptions("Default CustomScan Options");
  if (result < 0) {
    snprintf(text, sizeof(text), "Error 0x%08x occured creating scan", static_cast<uint32_t>(result));
    sb::LogF("%s", text);
    SetSubStateDesc(text);
    return result;
  }
  result = sb::ResetScanStatus();
  if (result < 0) {
    sb::LogF("wdnrst");
    SetSubStateDesc("wdnrst");
    return result;
  }
  const uint32_t started = sb::TrayStartScan();
  if (started != 0) {
    snprintf(text, sizeof(text), "Error 0x%08" PRIx32 " occured starting scan.", started);
    sb::LogF("%s", text);
    SetSubStateDesc(text);
    // A start error of 5 becomes 0x80070005, which is negative as int32_t, as the result >= 0 test
    // in Run requires. Only the low 16 bits of the error survive.
    return static_cast<int32_t>(0x80070000u | (started & 0xFFFFu));
  }
  QueryStatus();
  return 0;
}

// Changes internalState_ and not the command's state, because Start also calls this while the
// command is still NEW; moving the state is left to Run. The description is emptied first so that
// a failed query does not leave old counts behind.
int32_t CScanCommand::QueryStatus() {
  SetSubStateDesc("");
  uint32_t scanId = 0;
  uint32_t status = 0;
  uint32_t files = 0;
  const uint32_t result = sb::TrayScanRequest(14, &scanId, &status, &files);
  if (result != 0) {
    sb::LogF("ScanBroker: failed to Get ScanProgress. Error = %0X", result);
    SetPercentComplete(0);
    internalState_ = COMMANDSTATUS_ERROR;
    SetSubStateId(sb::kSubScanQueryFailed);
    sb::LogF("ScanBroker: Failed to get scan status from WDNScan. Setting the command state to ERROR.");
    return static_cast<int32_t>(0x80070000u | (result & 0xFFFFu));
  }
  if (status == 16) {
    SetSubStateId(sb::kSubScanSuspended);
  } else if (status == 10) {
    internalState_ = COMMANDSTATUS_CANCELLED;
    SetSubStateId(sb::kSubScanAborted);
  } else if (status == 4) {
    internalState_ = COMMANDSTATUS_COMPLETED;
    SetSubStateId(sb::kSubScanDone);
  } else {
    // Any other status, such as 8, clears the sub-state, which also removes kSubScanSuspended once
    // the scan has resumed.
    SetSubStateId(0);
  }
  sb::LogF("ScanBroker: get scan status: ScanID %" PRIu32 ", Status %d - %s, ScannedFiles %" PRIu32, scanId,
           static_cast<int>(status), sb::ScanStatusName(status), files);
  char text[64];
  // Scan 7 with 1200 files gives "s=7;f=1200". Two 32-bit numbers need at most 25 characters, so
  // the buffer is ample.
  snprintf(text, sizeof(text), "s=%" PRIu32 ";f=%" PRIu32, scanId, files);
  SetSubStateDesc(text);
  return 0;
}

CCancelScanCommand::CCancelScanCommand(const char* name, const char* commandId, uint32_t type) : type_(type) {
  SetName(name);
  SetCommandId(commandId);
}

// The first pass sends the cancel to the target once. Later passes must run the target from here,
// because AddCancel took it out of running_ and the controller no longer does.
int32_t CCancelScanCommand::Run() {
  const int32_t state = GetState();
  if (state == COMMANDSTATUS_NEW) {
    if (target_) {
      const int32_t result = target_->Cancel();
      SetState(COMMANDSTATUS_INPROGRESS);
      return result;
    }
    SetState(COMMANDSTATUS_COMPLETED);
    SetPercentComplete(100);
    return 0;
  }
  if (state == COMMANDSTATUS_INPROGRESS && target_) {
    // Running a target that is still NEW would start the very work being cancelled, so it is ended
    // by hand instead.
    if (target_->GetState() != COMMANDSTATUS_NEW) {
      target_->Run();
    } else {
      target_->SetState(COMMANDSTATUS_CANCELLED);
      target_->SetSubStateId(sb::kSubScanAborted);
    }
    if (EndedSb(target_->GetState())) {
      SetState(COMMANDSTATUS_COMPLETED);
      SetPercentComplete(100);
    }
  }
  return 0;
}

// The pointers are borrowed: target_ keeps ownership, and the list must not outlive this command.
std::vector<CCommand*> CCancelScanCommand::Expand() {
  std::vector<CCommand*> list{this};
  if (target_) list.push_back(target_.get());
  return list;
}

CComboCommand::CComboCommand(const char* name, const char* commandId, uint32_t type) : type_(type) {
  SetName(name);
  SetCommandId(commandId);
}

int32_t CComboCommand::AddSubCommand(CCommand* command) {
  subCommands_.emplace_back(command);
  return 0;
}

CCommand* CComboCommand::Current() {
  if (index_ < 0 || static_cast<size_t>(index_) >= subCommands_.size()) return nullptr;
  return subCommands_[static_cast<size_t>(index_)].get();
}

// COMPLETED and REJECTED move on to the next step, while ERROR and CANCELLED end the combo without
// running the rest. Once a cancel is recorded, index_ no longer moves, so no later step can begin.
void CComboCommand::Advance() {
  CCommand* current = Current();
  if (!current) return;
  const int32_t state = current->GetState();
  if (state != COMMANDSTATUS_COMPLETED && state != COMMANDSTATUS_REJECTED && state != COMMANDSTATUS_CANCELLED &&
      state != COMMANDSTATUS_ERROR) {
    return;
  }
  if (combinedState_ == COMMANDSTATUS_CANCELLED) {
    current->SetSubStateId(sb::kSubScanAborted);
    return;
  }
  if (state == COMMANDSTATUS_ERROR || state == COMMANDSTATUS_CANCELLED) {
    combinedState_ = state;
    return;
  }
  ++index_;
  if (static_cast<size_t>(index_) >= subCommands_.size()) combinedState_ = COMMANDSTATUS_COMPLETED;
}

// At most one step runs per pass. If the update fails in the first pass, combinedState_ becomes
// ERROR but the combo still shows INPROGRESS; the next pass copies the error into its state.
int32_t CComboCommand::Run() {
  CCommand* current = Current();
  if (!current) {
    SetSubStateId(0);
    SetSubStateDesc("");
    sb::LogF("ScanBroker: invalid index of combo command. ");
    return plugincmd::kFail;
  }
  switch (GetState()) {
    case COMMANDSTATUS_NEW: {
      SetState(COMMANDSTATUS_INPROGRESS);
      const int32_t result = current->Run();
      Advance();
      return result;
    }
    case COMMANDSTATUS_INPROGRESS:
      SetSubStateId(0);
      SetSubStateDesc("");
      // A step that has not begun must not be run after a cancel, since Run would start it.
      if (combinedState_ == COMMANDSTATUS_CANCELLED && current->GetState() == COMMANDSTATUS_NEW) {
        SetState(COMMANDSTATUS_CANCELLED);
        SetSubStateId(sb::kSubScanAborted);
        SetSubStateDesc("");
      } else {
        current->Run();
        Advance();
        if (EndedSb(combinedState_)) SetState(static_cast<uint32_t>(combinedState_));
        // current was fetched before Advance, so it still points to the step that just ran even
        // when index_ has moved past it.
        SetSubStateId(current->GetSubStateId());
        SetSubStateDesc(current->GetSubStateDesc().c_str());
      }
      return 0;
    case COMMANDSTATUS_COMPLETED:
    case COMMANDSTATUS_CANCELLED:
    case COMMANDSTATUS_ERROR:
      return 0;
    default:
      return plugincmd::kFail;
  }
}

int32_t CComboCommand::Cancel() {
  CCommand* current = Current();
  if (!current) return 0;
  sb::LogF("Cancelling...%s", typeid(*current).name());
  // Recorded before the step is told, so that the next Advance sees the cancel whatever the step
  // answers.
  combinedState_ = COMMANDSTATUS_CANCELLED;
  return current->Cancel();
}
