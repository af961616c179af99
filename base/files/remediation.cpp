#include "base/files/remediation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::string BuildTfRemediateRequestPath(const std::string& baseDir) {
  if (baseDir.empty()) return "";
  std::string path = baseDir;
  if (path.back() != '/') path += '/';
  return path + "Tidefetch/" + kTfRemediateReqName;
}

bool TfRemediateRequestExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

int RemoveTfRemediateRequest(const std::string& path) {
  if (path.empty() || unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

int CreateTfRemediateRequest(const std::string& path) {
  if (path.empty()) return ENOENT;
  // O_EXCL never follows a link planted at the marker's name.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // The mode is the marker's whatever the creator's umask.
  fchmod(fd, 0644);
  close(fd);
  return 0;
}
