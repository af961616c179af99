// dectool's clean exit on SIGINT, SIGTERM and SIGPIPE: its private
// directories (the spill directory and the file system's own) go with
// everything in them, and so does the member being written, before the
// process ends of the signal as it would have.
#pragma once

#include <signal.h>

// Installs the handlers (once).
void CleanupOnSignals();
// Directories removed with their entries (at most four; the path is copied).
void CleanupAddDirectory(const char* path);
// The member being written in directory dirFd, removed if a signal comes
// before it is complete; null clears it.
void CleanupSetPartial(int dirFd, const char* name);

// Holds the clean-up of those signals back while it lives, so that a file
// made and the note of it as the member being written happen as one step:
// a signal between the two would leave the new file behind. A signal that
// comes meanwhile is only noted by the handler, and acted on (the clean-up
// done, the process ended of it) when this goes. No system call either way:
// a member's file is made under it for every member extracted. One at a
// time in the process.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  ~CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;
};
