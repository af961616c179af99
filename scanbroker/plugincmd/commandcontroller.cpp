/*
 * Moves commands from a pending queue to a run queue and reports their status to a receiver, with
 * the queue passes run under one mutex. RemoveDuplicates drops pending commands whose equal is
 * already running; StartCommands rejects those no longer new, then moves the ones CanStart accepts
 * to the run queue and runs them. Both passes collect first and erase afterwards, so the pending
 * queue is not changed while it is walked. Finished commands are not taken off the run queue by
 * these passes.
 */
#include "scanbroker/plugincmd/commandcontroller.h"

#include <algorithm>
#include <vector>

#include "base/threads/synch.h"
#include "eventlog/filetime.h"

namespace {

const char kPlugincmdDefaultMutexName[] = "Default Mutex Name";

// Two commands are the same when they arrived at the same time and have the
// same name.
bool SameCommandPc(CCommand* queued, CCommand* candidate) {
  return queued->GetArriveTime() == candidate->GetArriveTime() && candidate->Matches(queued);
}

void EraseFirstPc(CCommandController::Queue& queue, CCommand* command) {
  auto it = std::find(queue.begin(), queue.end(), command);
  if (it != queue.end()) queue.erase(it);
}

}  // namespace

CCommandController::CCommandController() = default;

CCommandController::~CCommandController() {
  if (HANDLE mutex = mutex_.load()) CloseHandle(mutex);
  // The queues own their commands; they are not reported again.
  for (CCommand* command : pending_) delete command;
  for (CCommand* command : running_) delete command;
}

void CCommandController::SetCmdProcessor(ICMDProcessor* processor) { processor_ = processor; }

int32_t CCommandController::CreateLock() {
  // Threads racing to the first Lock wait here in turn, and the later ones find the handle already
  // made.
  std::lock_guard<std::mutex> hold(createLock_);
  if (mutex_.load()) return plugincmd::kOk;
  const char* name = mutexName_.empty() ? kPlugincmdDefaultMutexName : mutexName_.c_str();
  mutex_ = CreateMutex(nullptr, FALSE, name);
  return mutex_.load() ? plugincmd::kOk : plugincmd::kFail;
}

int32_t CCommandController::Lock() {
  HANDLE mutex = mutex_.load();
  if (!mutex) {
    CreateLock();
    mutex = mutex_.load();
  }
  if (!mutex) return plugincmd::kFail;
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited == WAIT_OBJECT_0) return plugincmd::kOk;
  // An abandoned mutex was handed to us although its last holder died in the
  // middle of queue work: give it back rather than keep it held forever.
  if (waited == WAIT_ABANDONED_0) ReleaseMutex(mutex);
  return plugincmd::kFail;
}

void CCommandController::Unlock() {
  if (HANDLE mutex = mutex_.load()) ReleaseMutex(mutex);
}

uint64_t CCommandController::Now() {
  uint64_t now = 0;
  GetSystemTimeAsFileTime(&now);
  return now;
}

int32_t CCommandController::ReportRunningStatus() {
  Hold hold(this);
  if (!hold.ok()) return hold.result();
  ReportQueue(running_);
  return hold.result();
}

// State and code are set before the report so that it carries them. The command stays in its
// queue; the calling pass removes and deletes it.
void CCommandController::Reject(CCommand* command, int32_t code) {
  if (!command) return;
  command->SetState(COMMANDSTATUS_REJECTED);
  command->SetSubStateId(code);
  ReportStatus(command);
}

// The queues are read under the lock only, their emptiness too: commands
// arrive from the host's threads while the command thread runs these passes.
int32_t CCommandController::RemoveDuplicates() {
  Hold hold(this);
  if (!hold.ok()) return hold.result();
  if (pending_.empty()) return plugincmd::kOk;
  std::vector<CCommand*> marked;
  for (size_t i = 0; i < pending_.size(); ++i) {
    CCommand* command = pending_[i];
    // A command the inner loop below has rejected is only marked, as its report is already sent.
    // With c0 running and its equals c1 and c2 pending, c1's turn rejects c2 as well, and c2's own
    // turn ends here.
    if (command->GetState() == COMMANDSTATUS_REJECTED) {
      marked.push_back(command);
      continue;
    }
    const bool running = std::any_of(running_.begin(), running_.end(),
                                     [command](CCommand* other) { return SameCommandPc(other, command); });
    // Equal commands that are both still pending stay until one of them runs.
    if (!running) continue;
    Reject(command, 3);
    marked.push_back(command);
    for (size_t j = i + 1; j < pending_.size(); ++j) {
      if (SameCommandPc(pending_[j], command)) Reject(pending_[j], 3);
    }
  }
  for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
    EraseFirstPc(pending_, *it);
    // The map is keyed by address, so the entry must go with the command: a later command at the
    // same address would inherit the receiver. The rejection has already been reported through it.
    EraseStatusReceiver(*it);
    delete *it;
  }
  return hold.result();
}

int32_t CCommandController::StartCommands() {
  Hold hold(this);
  if (!hold.ok()) return hold.result();
  if (pending_.empty()) return plugincmd::kFail;
  int32_t result = hold.result();
  std::vector<CCommand*> removal;
  Queue chosen;
  for (CCommand* command : pending_) {
    if (command->GetState() != COMMANDSTATUS_NEW) {
      Reject(command, 4);
      removal.push_back(command);
    } else if (CanStart(command, chosen)) {
      chosen.push_back(command);
    }
  }
  for (auto it = removal.rbegin(); it != removal.rend(); ++it) {
    EraseFirstPc(pending_, *it);
    EraseStatusReceiver(*it);
    delete *it;
  }
  // Starts in reverse order of arrival: with a, x1 and c chosen, c runs first and a last, and the
  // pass returns the result of a's Run.
  for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
    CCommand* command = *it;
    if (std::find(pending_.begin(), pending_.end(), command) != pending_.end()) {
      running_.push_back(command);
      EraseFirstPc(pending_, command);
    }
    command->SetBeginTime(Now());
    result = command->Run();
    ReportStatus(command);
  }
  return result;
}

int32_t CCommandController::ReportQueue(Queue& queue) {
  for (CCommand* command : queue) ReportStatus(command);
  return plugincmd::kOk;
}

int32_t CCommandController::ReportStatus(CCommand* command) {
  if (!command) return plugincmd::kBadArgument;
  int32_t result = plugincmd::kOk;
  // A failed report does not stop the rest, and the result is that of the last command in the
  // list.
  for (CCommand* one : command->Expand()) result = ReportOne(one);
  return result;
}

int32_t CCommandController::ReportOne(CCommand* command) {
  if (!command) return plugincmd::kBadArgument;
  const CCommand::Status status = command->Snapshot();
  // Loaded once, so the null check and the call below use the same receiver. A map entry replaces
  // the default even when it is null, which then gives kFail.
  ICMDProcessor* receiver = processor_;
  auto entry = statusMap_.find(command);
  if (entry != statusMap_.end()) receiver = entry->second;
  if (!receiver) return plugincmd::kFail;
  receiver->UpdateCommandStatus(command->GetCommandId().c_str(), command->GetBeginTime(), Now(), status.state,
                                status.percentComplete, status.subStateId, status.subStateDesc.c_str(), 0);
  return plugincmd::kOk;
}
