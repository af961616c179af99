/*
 * Keeps the progress of one server command in fields that are read and written under the command's
 * own lock. A proxy command hands out a receiver that turns another component's status report into
 * calls of the same setters, so the range and null checks apply to both sources alike. Snapshot
 * reads the reported fields under a single lock, while the name and ID stay outside it.
 */
#include "scanbroker/plugincmd/command.h"

namespace plugincmd {

const char* StateName(int32_t state) {
  switch (state) {
    case COMMANDSTATUS_NEW:
      return "NEW";
    case COMMANDSTATUS_INPROGRESS:
      return "INPROGRESS";
    case COMMANDSTATUS_COMPLETED:
      return "COMPLETED";
    case COMMANDSTATUS_REJECTED:
      return "REJECTED";
    case COMMANDSTATUS_CANCELLED:
      return "CANCELLED";
    case COMMANDSTATUS_ERROR:
      return "ERROR";
    // COMMANDSTATUS_DONE (-1) has no case here and gives UNKNOWN, as does 1.
    default:
      return "UNKNOWN";
  }
}

}  // namespace plugincmd

CCommand::CCommand() = default;
CCommand::~CCommand() = default;

int32_t CCommand::GetState() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return state_;
}

void CCommand::SetState(uint32_t state) {
  // The unsigned compare also drops negative values: -1 arrives as 4294967295, so
  // COMMANDSTATUS_DONE cannot be set this way.
  if (state > static_cast<uint32_t>(COMMANDSTATUS_ERROR)) return;
  std::lock_guard<std::mutex> hold(fieldsLock_);
  state_ = static_cast<int32_t>(state);
}

int32_t CCommand::GetSubStateId() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return subStateId_;
}

void CCommand::SetSubStateId(int32_t id) {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  subStateId_ = id;
}

std::string CCommand::GetSubStateDesc() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return subStateDesc_;
}

void CCommand::SetSubStateDesc(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> hold(fieldsLock_);
  subStateDesc_ = text;
}

// The reference points into the command, so it must not be kept beyond the command's life.
const std::string& CCommand::GetCommandId() const { return commandId_; }

uint64_t CCommand::GetBeginTime() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return beginTime_;
}

void CCommand::SetBeginTime(uint64_t time) {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  beginTime_ = time;
}

uint64_t CCommand::GetArriveTime() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return arriveTime_;
}

void CCommand::SetArriveTime(uint64_t time) {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  arriveTime_ = time;
}

int32_t CCommand::GetPercentComplete() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return percentComplete_;
}

void CCommand::SetPercentComplete(uint32_t percent) {
  if (percent > 100) return;
  std::lock_guard<std::mutex> hold(fieldsLock_);
  percentComplete_ = static_cast<int32_t>(percent);
}

std::vector<CCommand*> CCommand::Expand() { return {this}; }

bool CCommand::Matches(CCommand* other) { return other && other->name_ == name_; }

int32_t CCommand::Cancel() { return 0; }

void CCommand::SetName(const char* name) {
  if (name) name_ = name;
}

void CCommand::SetCommandId(const char* id) {
  if (id) commandId_ = id;
}

bool CCommand::IsDone() {
  // Read once, so that all the comparisons below judge the same state even if another thread
  // changes it meanwhile.
  const int32_t state = GetState();
  return state == COMMANDSTATUS_DONE || state == COMMANDSTATUS_COMPLETED || state == COMMANDSTATUS_REJECTED ||
         state == COMMANDSTATUS_CANCELLED || state == COMMANDSTATUS_ERROR;
}

CCommand::Status CCommand::Snapshot() {
  std::lock_guard<std::mutex> hold(fieldsLock_);
  return Status{state_, subStateId_, percentComplete_, subStateDesc_};
}

int CProxyCommand::CLocalCmdProcessPlugin::UpdateCommandStatus(const char*, uint64_t, uint64_t, int state,
                                                               int percentComplete, int subState,
                                                               const char* subStateDesc, int) {
  // Each setter checks its own value: a report with state 9, percentage 150, null text and
  // sub-state 1 changes only the sub-state ID.
  command_->SetState(static_cast<uint32_t>(state));
  command_->SetSubStateId(subState);
  command_->SetSubStateDesc(subStateDesc);
  command_->SetPercentComplete(static_cast<uint32_t>(percentComplete));
  return 0;
}

// The receiver keeps a plain pointer to this command and is owned by it, so what GetLocalProcessor
// returns is valid only while the command lives.
CProxyCommand::CProxyCommand() : localProcessor_(std::make_unique<CLocalCmdProcessPlugin>(this)) {}

// A null name keeps the default name of the base class, and a null ID leaves the ID empty.
CProxyCommand::CProxyCommand(const char* name, const char* commandId) : CProxyCommand() {
  SetName(name);
  SetCommandId(commandId);
}

CProxyCommand::~CProxyCommand() = default;
