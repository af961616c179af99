// Forwarded threat reports: other programs drop small text files into the
// client directory; each finished report ("*.cv?" ending in "~") becomes
// threat events with the logger "Forward from client", logged and notified
// through the threat processing (never acted on). Everything else in the
// directory but the alert file "qvwaf.dat" is removed.
#pragma once

#include <string>

// One pass over the client directory read at start-up. Returns at once when
// another pass runs, the directory is empty, or it is not a directory the
// daemon may sweep (see ClientDirUsable).
void ProcessClientDir();

// True when `path` may be swept: an absolute real directory (no symbolic
// link anywhere in it), owned by root, not writable by others, and neither
// "/" nor a system directory. `reason` says why not.
bool ClientDirUsable(const char* path, std::string* reason);

// Processes the finished report `name` in the directory open as `dirFd`:
// renamed with "!" appended, read when it is a regular file owned by root,
// then removed.
void ProcessReportFile(int dirFd, const char* name);
