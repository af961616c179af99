// The settings watchers: four threads, each blocked on the change
// notification of one key of the product, that react when other programs
// steer the daemon through the configuration database. ProductControl's
// values are one-shot commands, carried out and reset to 0.
#pragma once

#include <atomic>

#include "base/registry/registry.h"
#include "base/platform/wintypes.h"

enum class SettingsWatcher { ProductControl, PatternManager, AdminOnly, Exclusions };

// Allocates the watch record of one watched key and starts its named
// thread; 0, or 0x20000002 when the record cannot be allocated (the watcher
// is then not started). The watcher reads `key` (one of the daemon's
// handles) before each wait: after a failed wait (the configuration service
// went away) it waits again once the keys are open anew, and calls its
// handler to read what may have changed. It ends when the daemon stops or
// the handle is set to 0 (shutdown).
DWORD StartSettingsWatcher(SettingsWatcher which, const char* threadName, const std::atomic<HKEY>& key);

// The ProductControl handler: carries out the control values that are set.
// 0, or the result of the last definitions check it ran.
DWORD UpdateFromReg();
