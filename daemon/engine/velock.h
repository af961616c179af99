// The adapter's loading lock: a mutex created at engine start that
// serialises definitions loading (a guard beside the pattern manager's
// writer lock). A missing mutex or a failed wait reports "busy".
#pragma once

// Creates the loading mutex (a mutex left from an earlier start is
// replaced); false when it cannot be made.
bool VeCreateLoadMutex();
// Closes the loading mutex.
void VeCloseLoadMutex();

// Lock (true) or unlock (false). Locking answers false for busy; unlocking
// always answers true.
bool MERVLock(bool lock);
