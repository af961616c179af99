#include "base/threads/threadtable.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "base/platform/debugprint.h"
#include "base/platform/lockguard.h"
#include "base/platform/sharedobject.h"
#include "base/threads/threadlife.h"

namespace {

struct Table {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t condition = PTHREAD_COND_INITIALIZER;  // serves suspension
  std::map<pthread_t, std::unique_ptr<ThreadEntry>> entries;
  int32_t sequence = 0;

  // The thread that builds the table is the main thread: the table is first
  // used during static initialisation (see below).
  Table() { entries[pthread_self()] = std::make_unique<ThreadEntry>(); }

  ThreadEntry* Find(pthread_t id) {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : it->second.get();
  }
};

// Never destroyed in the program: detached threads may still leave the
// table after main has returned (see FreeTableAtUnload for a shared object
// opened later).
Table*& TablePointer() {
  static Table* table = new Table;
  return table;
}

Table& TheTable() { return *TablePointer(); }

// Builds the table, with the main thread's entry, before main runs.
[[maybe_unused]] const bool g_tableBuilt = (TheTable(), true);

// In a copy of this library inside a shared object opened after start, the
// table goes when the object is unloaded (or the process ends), after its
// statics, unless a thread started through it is still registered and may
// still leave it. Unloaded with such a thread running, the object's code
// would be gone under that thread anyway.
__attribute__((destructor(kor::kUnloadFreeTablePriority))) void FreeTableAtUnload() {
  if (!kor::LoadedAfterStart()) return;
  Table*& table = TablePointer();
  {
    MutexLock lock(&table->mutex);
    for (const auto& [id, entry] : table->entries) {
      if (entry->startRecord) return;
    }
  }
  delete table;
  table = nullptr;
}

// Removes the caller's entry when it is the one started with `record`
// (any entry of the caller when `record` is null), and frees the record.
void LeaveTable(TableStartRecord* record) {
  kor::RetireCurrentThread();
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  auto it = table.entries.find(pthread_self());
  if (it != table.entries.end() && it->second->startRecord &&
      (record == nullptr || it->second->startRecord == record)) {
    record = it->second->startRecord;
    table.entries.erase(it);
  }
  delete record;
}

void* TableBody(void* raw) {
  TableStartRecord* record = static_cast<TableStartRecord*>(raw);
  record->processId.store(getpid(), std::memory_order_relaxed);
  record->routine(record->argument);
  LeaveTable(record);
  return nullptr;
}

// Starts a registered thread; the entry's value is the new sequence number
// when `numbered`. The table stays locked from before the creation until the
// entry exists, so a thread that ends at once cannot miss its own entry.
bool StartInTable(TableThreadRoutine routine, void* argument, uint32_t stackSize, bool numbered,
                  pthread_t* id, int32_t* sequence) {
  TableStartRecord* record = new (std::nothrow) TableStartRecord{routine, argument};
  if (!record) return false;
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize) pthread_attr_setstacksize(&attr, std::max<size_t>(stackSize, PTHREAD_STACK_MIN));
  int rc = pthread_create(id, &attr, TableBody, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return false;
  }
  // An entry already under this id belongs to a thread that ended without
  // leaving the table (ids are recycled); the new thread takes its place.
  auto entry = std::make_unique<ThreadEntry>();
  entry->startRecord = record;
  if (numbered) entry->value = *sequence = ++table.sequence;
  std::unique_ptr<ThreadEntry>& slot = table.entries[*id];
  if (slot && slot->startRecord) delete slot->startRecord;
  slot = std::move(entry);
  return true;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

[[noreturn]] void Abort(const char* message) {
  fputs(message, stderr);
  fflush(stderr);
  abort();
}

}  // namespace

int StartRegisteredThread(TableThreadRoutine routine, void*, uint32_t stackSize, void* argument) {
  pthread_t id;
  int32_t sequence = 0;
  if (!StartInTable(routine, argument, stackSize, true, &id, &sequence)) return -1;
  return sequence;
}

pthread_t StartRegisteredThreadId(TableThreadRoutine routine, void* argument, uint32_t stackSize) {
  pthread_t id;
  int32_t unused = 0;
  if (!StartInTable(routine, argument, stackSize, false, &id, &unused)) {
    return static_cast<pthread_t>(-1);
  }
  return id;
}

void ExitRegisteredThread() {
  LeaveTable(nullptr);
  pthread_exit(nullptr);
}

int SetThreadName(pthread_t id, const char* name) {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  ThreadEntry* entry = table.Find(id);
  if (!entry) return ERROR_BAD_COMMAND;
  entry->name = name ? name : "";
  return 0;
}

int GetThreadName(pthread_t id, char* buffer, size_t size) {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  ThreadEntry* entry = table.Find(id);
  if (!entry) return ERROR_BAD_COMMAND;
  if (size > 0) snprintf(buffer, size, "%s", entry->name.c_str());
  return 0;
}

int32_t SetThreadValue(int32_t value) {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  ThreadEntry* entry = table.Find(pthread_self());
  if (!entry) return -1;
  int32_t previous = entry->value;
  entry->value = value;
  return previous;
}

int32_t GetThreadValue() {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  ThreadEntry* entry = table.Find(pthread_self());
  return entry ? entry->value : -1;
}

ThreadEntry* GetThreadEntry() {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  return table.Find(pthread_self());
}

int GetThreadCount() {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  return static_cast<int>(table.entries.size());
}

int SuspendThread(pthread_t id) {
  Table& table = TheTable();
  MutexLock lock(&table.mutex, &table.condition);
  ThreadEntry* entry = table.Find(id);
  if (!entry) return -1;
  int32_t previous = entry->suspendCount++;
  if (!pthread_equal(id, pthread_self())) {
    Abort("`SuspendThread(other thread)' is NOT supported => ABORTED !\n");
  }
  entry->suspended = 1;
  while (entry->suspendCount >= 1) lock.Wait();
  entry->suspended = 0;
  return previous;
}

int ResumeThread(pthread_t id) {
  Table& table = TheTable();
  MutexLock lock(&table.mutex, &table.condition);
  ThreadEntry* entry = table.Find(id);
  if (!entry) return -1;
  if (entry->suspendCount == 0) return 0;
  if (entry->suspendCount == 1) {
    if (!entry->suspended) {
      Abort("`ResumeThread(thread suspended by other thread)' is NOT supported => ABORTED !\n");
    }
    lock.Broadcast();  // every sleeper re-checks its own count
  }
  return entry->suspendCount--;
}

void DumpThreadList() {
  std::vector<std::string> lines;
  {
    Table& table = TheTable();
    MutexLock lock(&table.mutex);
    const int total = static_cast<int>(table.entries.size());
    int number = 0;
    for (const auto& [id, entry] : table.entries) {
      TableStartRecord* record = entry->startRecord;
      unsigned pid = record ? static_cast<unsigned>(record->processId.load(std::memory_order_relaxed)) : 0;
      // Thread ids are printed full width.
      lines.push_back(Format("0x%lx: %3d(%d) <0x%lx[0x%x]|%p() \"%s\" 0x%x %i %d>\n",
                             static_cast<unsigned long>(pthread_self()), ++number, total,
                             static_cast<unsigned long>(id), pid, static_cast<void*>(record),
                             entry->name.c_str(), static_cast<unsigned>(entry->value),
                             static_cast<int>(entry->suspended), static_cast<int>(entry->suspendCount)));
    }
  }
  // Printed after the table is unlocked: the host's print routine may ask
  // the table about the calling thread.
  for (const std::string& line : lines) HostDebugPrint(line.c_str());
}

int ThreadStartStub() { return 0; }
int ThreadCallStub() { return 0; }
int ThreadEndStub() { return 0; }

namespace kor {

bool StoreTableLastError(DWORD error) {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  ThreadEntry* entry = table.Find(pthread_self());
  if (!entry) return false;
  entry->lastError = error;
  return true;
}

bool LoadTableLastError(DWORD* error) {
  Table& table = TheTable();
  MutexLock lock(&table.mutex);
  ThreadEntry* entry = table.Find(pthread_self());
  if (!entry) return false;
  *error = entry->lastError;
  return true;
}

}  // namespace kor
