#include "standins/koregd/writers.h"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

namespace koregd {

bool WriterCheck::MayBeWritten(int fd) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    // Closing the descriptor (when the event is answered) would drop it too.
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  const int error = errno;
  if (error == EAGAIN) {
    ++found_;
    return true;
  }
  ++refused_;
  if (reported_.insert(error).second)
    syslog(LOG_WARNING,
           "cannot tell whether a file is open for writing (read lease: %s): such files are never kept in the "
           "clean-file cache",
           strerror(error));
  return true;
}

}  // namespace koregd
