// The process-wide state of the database module and the key steps that
// loading, saving and the operations share.
#pragma once

#include <memory>
#include <string>

#include "base/platform/wintypes.h"
#include "config/dbtables.h"
#include "config/notify.h"

namespace kor::config {

struct DbModule {
  std::string dir = "/etc/korvalis/bex/";
  std::unique_ptr<Tables> tables;  // null: no tables
  bool changed = false;
  int dumpNumber = 0;
  SemaphoreRegistry semaphores;
};

DbModule& Module();

// The record index a key argument designates: 1 for HKEY_LOCAL_MACHINE,
// else the index when it names a key in use; 0 for a bad key.
uint32_t ResolveKey(const Tables& t, DWORD key);

// Counts a change on the key's semaphore, its subtree semaphore and the subtree
// semaphores of its ancestors; with `pulseOnly`, wakes the watchers waiting
// on them now without counting a change (a close, which changes nothing).
void NotifyRecord(DbModule& m, uint32_t key, bool pulseOnly = false);
// Removes both semaphore sets of a key (ids back to -1, numbers to 0).
void RemoveKeySemaphores(DbModule& m, uint32_t key);
// Notifies, removes the semaphore sets and frees the key record with its
// values, data and name. Subkeys are not visited.
void DeleteKeyRecord(DbModule& m, uint32_t key);
// One close of a key: the count falls by 1 (never below 0); at 0 a key
// deleted while open is freed, otherwise the key is notified and, at 0, its
// semaphore sets are removed.
void CloseRecord(DbModule& m, uint32_t key);
// Removes every semaphore set and drops the tables.
void FreeTables(DbModule& m);

}  // namespace kor::config
