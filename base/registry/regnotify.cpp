#include "base/registry/regnotify.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <utility>

#include "base/registry/regkeymaster.h"
#include "base/platform/wintypes.h"

namespace kor::reg {
namespace {

// How often a waiting watcher checks that its service still runs. Not a
// documented wait: it only bounds how long a watcher of a vanished service
// stays blocked, and how long a counter that wrapped while the watcher was
// entering its wait can go unnoticed.
constexpr long kRecheckMs = 1000;

// Per thread: the counter value at which the last wait on each semaphore
// returned.
constexpr size_t kRememberedLimit = 64;
thread_local std::map<std::pair<int, int>, int> seenValues;

int CounterValue(int id, int number) { return semctl(id, number, GETVAL); }

// The value a wait on the slot starts from: the one its last wait returned
// at, else the reply's counter, else the semaphore's; -1 when it cannot be
// read.
int BaseValue(std::pair<int, int> slot, uint32_t hint) {
  auto it = seenValues.find(slot);
  if (it != seenValues.end()) return it->second;
  if (hint != 0 && hint <= kChangeCounterLimit + 1u) return static_cast<int>(hint) - 1;
  return CounterValue(slot.first, slot.second);
}

void Remember(std::pair<int, int> slot, int value) {
  if (seenValues.size() >= kRememberedLimit && !seenValues.count(slot)) seenValues.clear();
  seenValues[slot] = value;
}

}  // namespace

uint32_t NoteKeyCounter(uint32_t semId, uint32_t numberWord) {
  const auto slot = std::make_pair(static_cast<int>(semId), static_cast<int>(numberWord & 0xFFFFu));
  const int base = BaseValue(slot, numberWord >> 16);
  if (base < 0) return ERROR_REGISTRY_IO_FAILED;
  Remember(slot, base);
  return ERROR_SUCCESS;
}

uint32_t WaitForKeyChange(uint32_t semId, uint32_t numberWord, uint64_t session, uint32_t key) {
  const int id = static_cast<int>(semId);
  const int number = static_cast<int>(numberWord & 0xFFFFu);
  const auto slot = std::make_pair(id, number);
  const int base = BaseValue(slot, numberWord >> 16);
  if (base < 0) return ERROR_REGISTRY_IO_FAILED;

  for (;;) {
    int value = CounterValue(id, number);
    if (value < 0) {
      seenValues.erase(slot);
      return ERROR_REGISTRY_IO_FAILED;
    }
    if (value != base) {
      Remember(slot, value);
      return ERROR_SUCCESS;
    }
    // Wait until the counter passes `base`: take base + 1 and give it back
    // in one atomic operation, which leaves the value as it was. At the
    // limit the next change wraps to 0.
    struct sembuf ops[2];
    size_t count;
    if (base < kChangeCounterLimit) {
      short amount = static_cast<short>(base + 1);
      ops[0] = {static_cast<unsigned short>(number), static_cast<short>(-amount), 0};
      ops[1] = {static_cast<unsigned short>(number), amount, 0};
      count = 2;
    } else {
      ops[0] = {static_cast<unsigned short>(number), 0, 0};
      count = 1;
    }
    struct timespec recheck = {kRecheckMs / 1000, (kRecheckMs % 1000) * 1000000L};
    // Woken with no change counted (a close of the key, which the service
    // only pulses), or the recheck's time: the session and the key are
    // looked at before waiting again.
    if (semtimedop(id, ops, count, &recheck) != 0 && errno != EAGAIN && errno != EINTR) {
      seenValues.erase(slot);
      return ERROR_REGISTRY_IO_FAILED;
    }
    if (session != 0 && KeyMaster::Instance().LiveSession() != session) return ERROR_REGISTRY_IO_FAILED;
    if (key != 0 && !KeyMaster::Instance().IsOpen(key)) {
      seenValues.erase(slot);
      return ERROR_INVALID_HANDLE;
    }
  }
}

}  // namespace kor::reg
