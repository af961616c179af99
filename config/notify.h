// The change-notification semaphores of the configuration database: System
// V sets of one semaphore, made on demand for a watched key. The value
// counts the key's changes (from 1, wrapping from 32767 to 0), so a watcher
// that remembers the value it last saw waits until it differs and misses no
// change made while it was not waiting.
//
// The sets the database makes are listed in "QVREGDB.SEM" beside the
// database, so that a run which ended without removing them (a crash) has
// them removed at the next load instead of leaking them until semget fails.
#pragma once

#include <set>
#include <string>

namespace kor::config {

// Counts one change: the value goes up by one, or from 32767 to 0.
void AdvanceSemaphore(int id, int number);
// Wakes the watchers waiting now and counts no change: the value moves on
// as AdvanceSemaphore moves it, which completes every wait for a value past
// it, and is put back at once.
void PulseSemaphore(int id, int number);

class SemaphoreRegistry {
 public:
  // Makes a private set of one semaphore (mode 0600) at value 1 and records
  // it in `dir`'s list; -1 when the set cannot be made or recorded.
  int Create(const std::string& dir);
  // Removes a set made by Create.
  void Remove(const std::string& dir, int id);
  // Removes every set made by Create.
  void RemoveAll(const std::string& dir);
  // Removes the sets that the list in `dir` holds from an earlier run (only
  // sets that still look like ours: private key, one semaphore, mode 0600,
  // made by this user) and clears the list.
  void RemoveStale(const std::string& dir);

  const std::set<int>& live() const { return live_; }

 private:
  bool WriteList(const std::string& dir) const;

  std::set<int> live_;
};

}  // namespace kor::config
