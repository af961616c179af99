#include "config/notify.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/dbfs.h"

namespace kor::config {
namespace {

constexpr const char* kListFile = "QVREGDB.SEM";
constexpr const char* kListWork = "QVREGDB.SEM.new";
constexpr size_t kListLimit = 1 << 20;
constexpr int kSemaphoreValueLimit = 32767;

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// True when set `id` still looks like one this module made.
bool LooksOurs(int id) {
  struct semid_ds ds {};
  SemArg arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
  return ds.sem_perm.__key == IPC_PRIVATE && ds.sem_nsems == 1 && (ds.sem_perm.mode & 0777) == 0600 &&
         ds.sem_perm.uid == geteuid() && ds.sem_perm.cuid == geteuid();
}

}  // namespace

void AdvanceSemaphore(int id, int number) {
  // Only the database owner writes the value (watchers take and give back
  // in one operation), so reading and setting it is not racy.
  int value = semctl(id, number, GETVAL);
  if (value < 0) return;
  SemArg arg;
  arg.val = value >= kSemaphoreValueLimit ? 0 : value + 1;
  semctl(id, number, SETVAL, arg);
}

void PulseSemaphore(int id, int number) {
  int value = semctl(id, number, GETVAL);
  if (value < 0) return;
  SemArg arg;
  arg.val = value >= kSemaphoreValueLimit ? 0 : value + 1;
  if (semctl(id, number, SETVAL, arg) != 0) return;
  arg.val = value;
  semctl(id, number, SETVAL, arg);
}

int SemaphoreRegistry::Create(const std::string& dir) {
  int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
  if (id < 0) return -1;
  SemArg arg;
  arg.val = 1;
  bool ok = semctl(id, 0, SETVAL, arg) == 0;
  if (ok) {
    live_.insert(id);
    ok = WriteList(dir);
    if (!ok) live_.erase(id);
  }
  if (!ok) {
    semctl(id, 0, IPC_RMID);
    return -1;
  }
  return id;
}

void SemaphoreRegistry::Remove(const std::string& dir, int id) {
  semctl(id, 0, IPC_RMID);
  if (live_.erase(id) != 0) WriteList(dir);
}

void SemaphoreRegistry::RemoveAll(const std::string& dir) {
  if (live_.empty()) return;
  for (int id : live_) semctl(id, 0, IPC_RMID);
  live_.clear();
  WriteList(dir);
}

void SemaphoreRegistry::RemoveStale(const std::string& dir) {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return;
  std::string list;
  if (!ReadSmallFile(dirFd.get(), kListFile, kListLimit, &list)) return;
  const char* p = list.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    errno = 0;
    long id = strtol(p, &end, 10);
    if (end == p) {  // not a number: skip the rest of the line
      while (*p != '\0' && *p != '\n') ++p;
      if (*p == '\n') ++p;
      continue;
    }
    p = end;
    if (errno == 0 && id >= 0 && id <= 0x7fffffff && live_.count(int(id)) == 0 && LooksOurs(int(id))) {
      semctl(int(id), 0, IPC_RMID);
    }
  }
  WriteList(dir);
}

bool SemaphoreRegistry::WriteList(const std::string& dir) const {
  UniqueFd dirFd = OpenDirectory(dir);
  if (!dirFd.valid()) return false;
  if (live_.empty()) return RemoveFile(dirFd.get(), kListFile);
  std::string text;
  for (int id : live_) text += std::to_string(id) + "\n";
  // No sync: after a power loss no set of the earlier run exists anyway.
  return ReplaceFile(dirFd.get(), kListWork, kListFile, text, false);
}

}  // namespace kor::config
