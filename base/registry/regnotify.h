// Waiting for a change of a watched key.
//
// The service keeps a System V semaphore per watched key (and one per
// watched subtree) whose value is a change counter: every change adds one,
// wrapping from 32767 to 0. Its reply to a watch request names the semaphore
// (id, and the number in the low 16 bits of the next word) and, in the high
// 16 bits of that word, the counter at the time of the reply plus one (0
// when it does not say). A watcher returns once the counter differs from
// the last value it saw, so a change made while it was not waiting (between
// the reply and the wait, or while its owner handled the previous change) is
// not lost. Each thread remembers, per semaphore, the value at which its
// last wait returned. A close of the key counts no change: the service only
// wakes the watchers waiting then, which look again at their key.
#pragma once

#include <cstdint>

namespace kor::reg {

// Largest value of a System V semaphore; the counter wraps to 0 after it.
inline constexpr int kChangeCounterLimit = 32767;

// Waits as described above: 0 after a change; 1016 when the semaphore is
// removed or the service's session `session` (KeyMaster::LiveSession, 0 for
// none) ends while waiting; 6 (invalid handle) when another thread of the
// process closes `key` (0: not watched) meanwhile, so a watcher whose key
// is closed at shutdown ends without waiting for a change.
uint32_t WaitForKeyChange(uint32_t semId, uint32_t numberWord, uint64_t session, uint32_t key = 0);

// Remembers the counter as a wait would start from it, without waiting: the
// thread's next wait on the semaphore returns for any change made after
// this. 0, or 1016 when the semaphore cannot be read.
uint32_t NoteKeyCounter(uint32_t semId, uint32_t numberWord);

}  // namespace kor::reg
