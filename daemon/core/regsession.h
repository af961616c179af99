// The daemon's session with the configuration service. Every key handle the
// daemon holds or caches was issued under its registry client's session:
// when korcfgd ends (restarted by hand or where no systemd runs, crashed),
// the service closes them all, and each wait of a settings watcher fails.
// The watcher that notices first connects again (with a growing pause while
// korcfgd is away), has every held and cached handle opened anew (the
// reopener, which the start-up installs: it knows the handles), and logs it
// once; the other watchers find the handles renewed. Each watcher then waits
// again on its key and reads its settings anew.
#pragma once

#include <cstdint>

// Opens every held and cached key anew; true when the product key (at least)
// could be opened.
using SettingsReopener = bool (*)();
void SetSettingsReopener(SettingsReopener reopen);

// Notes the session under which the daemon's keys are open (start-up).
void NoteSettingsSession();

// Raised each time the daemon's keys were opened anew on a new session.
uint64_t SettingsGeneration();

// After a failed wait on a watched key, by a watcher that last saw
// generation `seen`: true once the keys are good to wait on again (renewed
// since `seen`, now or by another watcher; or the session never ended, after
// a short pause); false when the daemon stops first.
bool RenewSettingsSession(uint64_t seen);
