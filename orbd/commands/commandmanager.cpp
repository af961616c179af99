/*
 * Keeps server commands in one table and moves them through numeric states: AddNewCommand parses
 * and stores a command in state 0, ProcessNewCommands offers it to the registered callbacks and
 * turns their answer into the next state, and UpdateCommandStatus records later progress. Building
 * the status list and clearing finished commands work as a pair, linked by each record's reported
 * flag. The lock is recursive, so a callback may report back on the thread that is offering the
 * command. InitializeCommandTable replaces the whole table with the saved one, so it belongs
 * before the first command is added.
 */
#include "orbd/commands/commandmanager.h"

#include <cstring>
#include <exception>
#include <new>

#include "comm/store/exceptions.h"
#include "orbd/core/orblog.h"
#include "orbd/core/wintime.h"

namespace orb {

namespace {

const char kCommandManagerCategory[] = "orb.CommandManager";
CommandManager* commandManagerInstance = nullptr;

// Status-list fields are joined by backticks and ended by CR LF: those bytes
// inside a field would shift the fields of its line, so they become blanks.
std::string Field(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '`' || c == '\r' || c == '\n') c = ' ';
  return out;
}

// The value counts 100 ns steps since 1601 and the list carries milliseconds since 1970, hence the
// division by 10000 and the offset between the two epochs: 116444736010000000 becomes 1000. Zero
// means no time and must not reach the unsigned subtraction.
std::string ListTime(uint64_t value) {
  if (value == 0) return "0";
  return std::to_string(value / 10000 - 11644473600000ull);
}

}  // namespace

CommandManager* CommandManager::CreateInstance() {
  if (!commandManagerInstance) commandManagerInstance = new CommandManager();
  return commandManagerInstance;
}

CommandManager* CommandManager::GetInstance() { return commandManagerInstance; }

// Clearing the pointer lets a later CreateInstance build a fresh manager. Pointers handed out
// earlier dangle after this call.
void CommandManager::DeleteInstance() {
  delete commandManagerInstance;
  commandManagerInstance = nullptr;
}

int CommandManager::RegisterCommandCallback(CommandArrivalCallback arrival, CommandStatusCallback status,
                                            const char* processor, const char** names, int count,
                                            void* userData) {
  // A registration without an arrival callback, a processor name or, for a positive count, a name
  // array is dropped, and the answer is still 0. The status callback may be null;
  // NotifyUpdateStatus skips such entries.
  if (!arrival || !processor || (count > 0 && !names)) return 0;
  ProcessorEntry entry{userData, arrival, status, {}, processor};
  for (int i = 0; i < count; ++i)
    if (names[i]) entry.names.insert(names[i]);
  processors_.push_back(std::move(entry));
  return 0;
}

int CommandManager::UpdateCommandStatus(const char* commandId, uint64_t beginTime, uint64_t lastUpdateTime,
                                        int state, int percentComplete, int subState, const char* subStateDesc,
                                        int estimatedDuration) {
  if (!commandId) return 0;
  // A std::string must not be built from a null pointer, and both the log line and the record use
  // this text.
  const char* desc = subStateDesc ? subStateDesc : "";
  log::Debug(kCommandManagerCategory, std::string("CommandManage::UpdateCommandStatus(") + commandId + ", " +
                            std::to_string(beginTime) + ", " + std::to_string(lastUpdateTime) + ", " +
                            std::to_string(state) + ", " + std::to_string(percentComplete) + ", " +
                            std::to_string(subState) + ", " + desc + ", " + std::to_string(estimatedDuration) + ")");
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (CommandStatus& s : table_) {
    if (s.CommandID.value != commandId) continue;
    s.StateID.Set(state);
    s.EstimatedDuration.Set(estimatedDuration);
    s.PercentComplete.Set(percentComplete);
    s.SubStateID.Set(subState);
    s.SubStateDesc.Set(desc);
    s.BeginTime.Set(beginTime);
    uint64_t now = lastUpdateTime;
    if (now == 0) GetSystemTimeAsFileTime(&now);
    s.LastUpdateTime.Set(now);
    // Each report makes the record unreported again. If a final state arrives after a list was
    // built but before the clearing call, the record therefore stays until a later list has
    // carried that state.
    s.reported = false;
    Save();
    log::Debug(kCommandManagerCategory, "CommandManage::UpdateCommandStatus() successed");
    return 0;
  }
  return 0;
}

// A failure does not undo the change in memory. Every save writes the whole table, so the next one
// that succeeds catches up.
bool CommandManager::Save() {
  try {
    SaveCommandStatusFile(table_, statusFile_);
    return true;
  } catch (const std::exception& e) {
    log::Error(kCommandManagerCategory, std::string("Save commands status to local file failed with error: ") + e.what());
  }
  return false;
}

bool CommandManager::InitializeCommandTable() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CommandStatusList loaded;
  try {
    loaded = LoadCommandStatusFile(statusFile_);
  } catch (const util::IOException&) {
    // A file that cannot be read, such as a missing one on a first start, counts as an empty
    // table. Other exceptions end the call with the table in memory untouched.
    loaded.clear();
  } catch (const std::exception& e) {
    log::Error(kCommandManagerCategory,
               std::string("Load and validate command status from local file failed with error: ") + e.what());
    return false;
  }
  table_ = std::move(loaded);
  bool changed = false;
  for (CommandStatus& s : table_) {
    // Commands in state 0 were not accepted yet and wait for the next ProcessNewCommands. Other
    // unfinished ones, such as state 1, are left from an earlier run and end here as state 6 with
    // sub-state 2.
    if (s.IsCompleted() || s.StateID.value == 0) continue;
    s.StateID.Set(6);
    s.SubStateID.Set(2);
    uint64_t now = 0;
    GetSystemTimeAsFileTime(&now);
    s.LastUpdateTime.Set(now);
    changed = true;
  }
  if (changed) Save();
  return true;
}

bool CommandManager::DumpCommandTable() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return Save();
}

bool CommandManager::AddNewCommand(const std::string& text) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  try {
    const CommandDocument document = ReadCommandDocument(text);
    // Only records still in the table count as duplicates; an ID whose record has been cleared is
    // accepted again.
    for (const CommandStatus& s : table_) {
      if (s.CommandID.value == document.Id.value) {
        log::Warn(kCommandManagerCategory, "Ignore the duplicated command, ID: " + document.Id.value);
        return false;
      }
    }
    CommandStatus record = MakeCommandStatus(document, text);
    // Commands added between two passes share the arrival time of the first: with arrivals at 1000
    // and 1003 seconds, both records carry 1000. ProcessNewCommands resets the value to 0, which
    // starts a new batch.
    if (batchArrival_ != 0) record.ArriveTime.Set(batchArrival_);
    else batchArrival_ = record.ArriveTime.value;
    table_.push_back(std::move(record));
  } catch (const std::exception& e) {
    log::Error(kCommandManagerCategory, std::string("Add new command failed with error: ") + e.what());
    return false;
  }
  Save();
  return true;
}

void CommandManager::ProcessNewCommands() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  batchArrival_ = 0;
  // Callbacks may report states (and so change records) while the pass runs:
  // records are addressed by index, and the table only grows meanwhile.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].IsCompleted() || table_[i].StateID.value != 0) continue;
    // The callback receives pointers into this copy's strings, which stay valid even if a nested
    // call changes the record or makes the table grow and move. For the same reason the record is
    // looked up again afterwards.
    const CommandStatus offered = table_[i];
    const int result = NotifyNewCommandArrival(offered);
    CommandStatus& s = table_[i];
    // Answer 0 moves the command to state 1, and 2 keeps it in state 0, so the next pass offers it
    // again. Answer 3 ends it as state 4, and any other value, including the 1 set for a throwing
    // plug-in, as state 6.
    if (result == 0) {
      s.StateID.Set(1);
    } else if (result == 2) {
      s.StateID.Set(0);
    } else if (result == 3) {
      s.StateID.Set(4);
      s.SubStateID.Set(1);
    } else {
      s.StateID.Set(6);
      s.SubStateID.Set(1);
    }
    Save();
  }
}

int CommandManager::NotifyNewCommandArrival(const CommandStatus& r) {
  // The 3 stands when no entry matches both feature and name. When several match, each is called
  // and the last answer counts.
  int result = 3;
  bool taken = false;
  for (const ProcessorEntry& entry : processors_) {
    if (entry.processor != r.Feature.value || entry.names.count(r.Name.value) == 0) continue;
    try {
      result = entry.arrival(r.Command.value.c_str(), r.CommandID.value.c_str(), r.Feature.value.c_str(),
                             r.Name.value.c_str(), entry.userData, r.ArriveTime.value, r.BeginTime.value,
                             r.LastUpdateTime.value, r.StateID.value, r.PercentComplete.value, r.SubStateID.value,
                             r.SubStateDesc.value.c_str(), r.EstimatedDuration.value);
    } catch (const std::exception& e) {
      log::Error(kCommandManagerCategory, std::string("Plugin falied on NotifyNewCommand: ") + e.what());
      result = 1;
    } catch (...) {
      log::Error(kCommandManagerCategory, "Unknown exception from plugin on NotifyNewCommand");
      result = 1;
    }
    taken = true;
  }
  log::Debug(kCommandManagerCategory, "CommandManage::NotifyNewCommandArrival( " + r.Feature.value + ", " + r.Name.value +
                            " ) : " + (taken ? "1" : "0"));
  return taken ? result : 3;
}

// Returns the answer of the last entry that has a status callback, with 0 in place of a throwing
// one, or 0 if there is none.
int CommandManager::NotifyUpdateStatus() {
  int result = 0;
  for (const ProcessorEntry& entry : processors_) {
    if (!entry.status) continue;
    try {
      result = entry.status(entry.userData);
    } catch (const std::exception& e) {
      log::Error(kCommandManagerCategory, std::string("Plugin falied on NotifyUpdateStatus: ") + e.what());
      result = 0;
    } catch (...) {
      log::Error(kCommandManagerCategory, "Unknown exception from plugin on NotifyUpdateStatus");
      result = 0;
    }
  }
  return result;
}

// Writes the ID to out only when the table does not hold it; for a known ID, out keeps what the
// caller put there.
void CommandManager::ParseCommandGuidList(const std::string& guid, std::string* out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  for (const CommandStatus& s : table_)
    if (s.CommandID.value == guid) return;
  *out = guid;
  log::Debug(kCommandManagerCategory, "ParseCommandGuidList : Out command Guid " + guid);
}

char* CommandManager::GetCommandStatusList() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::string text;
  try {
    for (const CommandStatus& s : table_) {
      // A record in state 1 at 50 percent with no times or description gives
      // "A1`0`0`1`0``0`50`Scan". Empty fields keep their backticks, so positions stay fixed.
      text += Field(s.CommandID.value) + "`" + ListTime(s.BeginTime.value) + "`" + ListTime(s.LastUpdateTime.value) +
              "`" + std::to_string(s.StateID.value) + "`" + std::to_string(s.SubStateID.value) + "`" +
              Field(s.SubStateDesc.value) + "`" + std::to_string(s.EstimatedDuration.value) + "`" +
              std::to_string(s.PercentComplete.value) + "`" + Field(s.Name.value) + "\r\n";
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  char* out = new (std::nothrow) char[text.size() + 1];
  if (!out) return nullptr;
  memcpy(out, text.c_str(), text.size() + 1);
  for (CommandStatus& s : table_) s.reported = true;
  return out;
}

// The list is freed even when clear is false. A record goes only if it is both reported and
// completed, so a running command that was listed stays.
void CommandManager::FreeCommandStatusListAndClearCompletedCommands(char* list, bool clear) {
  delete[] list;
  if (!clear) return;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  bool changed = false;
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->reported && it->IsCompleted()) {
      log::Debug(kCommandManagerCategory,
                 "CommandManage::FreeCommandStatusListAndClearCompletedCommands() delete " + it->CommandID.value);
      it = table_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) Save();
}

CommandStatusList CommandManager::Snapshot() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return table_;
}

}  // namespace orb
