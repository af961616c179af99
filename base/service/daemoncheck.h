// Asks the scanning daemon's program whether an instance runs
// ("<dir>/wardend -k check"), the way every root caller must: only a
// program that nobody but root can have written or replaced, started with
// posix_spawn, a minimal environment and its output sent to /dev/null.
#pragma once

#include <string>

namespace kor {

// True when the file is a regular file and it and every directory above it
// (resolved) belong to root and are writable by nobody else.
bool IsTrustedProgram(const std::string& path);

// Runs `program` -k check: its exit status, -1 when it could not be run
// (or is not trusted), -2 when a signal ended it.
int RunDaemonCheck(const std::string& program);

}  // namespace kor
