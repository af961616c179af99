/*
 * File helpers for handling definition sets: copying, renaming and reading a set's version. The
 * public copy functions differ in how they form the target name; they share Copy for the work and
 * trace the outcome with its code. Failures come back as kDefsFile codes, while the version
 * functions answer 0 for anything they cannot read.
 */
#include "daemon/enginedefs/vedefsfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/engine/enginetrace.h"

namespace {

const char* Outcome(int error) { return error ? "ERROR" : "OK"; }

// The base name of a path: after the last '/' or '\'.
std::string Base(const char* path) {
  // A path that ends in a separator gives an empty name, which the callers refuse.
  const char* p = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\') p = c + 1;
  return p;
}

// Closes the descriptor on each way out, so the early returns in Copy leak nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

int Copy(const char* source, const char* target, bool mustNotExist) {
  Fd in, out;
  in.fd = open(source, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in.fd < 0) return kDefsFileOpen;
  // O_NOFOLLOW makes the open fail when the target's last component is a symbolic link, so nothing
  // is written through it. O_EXCL leaves the existence test to the kernel, with no gap between
  // test and creation.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (mustNotExist ? O_EXCL : O_TRUNC);
  // The source's times before this copy reads it.
  struct stat st;
  if (fstat(in.fd, &st) != 0) return kDefsFileRead;
  out.fd = open(target, flags, 0600);
  if (out.fd < 0) return mustNotExist && errno == EEXIST ? kDefsFileExists : kDefsFileOpen;
  char buf[1024];
  for (;;) {
    ssize_t r = read(in.fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return kDefsFileRead;
    if (r == 0) break;
    // write may take fewer bytes than offered, so the rest is offered again until the block is
    // out.
    for (ssize_t done = 0; done < r;) {
      ssize_t w = write(out.fd, buf + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return kDefsFileWrite;
      done += w;
    }
  }
  // Set after the last write, since each write would move the modification time again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(out.fd, times);
  // Taken out of the holder and closed by hand, because close can report a late write error; the
  // destructor must not close the same number again.
  int fd = out.fd;
  out.fd = -1;
  return close(fd) == 0 ? kDefsFileOk : kDefsFileWrite;
}

std::string Join(const char* dir, const std::string& name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

}  // namespace

int DefsMakeDirectory(const char* path) {
  struct stat st;
  if (!path) return kDefsFileNoDir;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return kDefsFileOk;
  // Makes one level only, so a missing parent is an error.
  return mkdir(path, 0700) == 0 ? kDefsFileOk : kDefsFileNoDir;
}

int CopyFileToFile(const char* source, const char* target, bool mustNotExist) {
  int e = source && target ? Copy(source, target, mustNotExist) : kDefsFileOpen;
  VeTrace(kTraceCleanup, "CopyFileToFile %s to %s, %s (%d)", source ? source : "", target ? target : "", Outcome(e), e);
  return e;
}

int CopyFileToDirFile(const char* source, const char* dir, const char* name) {
  int e = kDefsFilePath;
  if (source && dir && name && *name) e = Copy(source, Join(dir, name).c_str(), false);
  VeTrace(kTraceCleanup, "CopyFileToDirFile %s to %s\\%s, %s (%d)", source ? source : "", dir ? dir : "",
          name ? name : "", Outcome(e), e);
  return e;
}

int CopyFileToDir(const char* source, const char* dir) {
  int e = kDefsFilePath;
  std::string name = source ? Base(source) : "";
  if (source && dir && !name.empty()) e = Copy(source, Join(dir, name).c_str(), false);
  VeTrace(kTraceCleanup, "CopyFileToDir %s to %s, %s (%d)", source ? source : "", dir ? dir : "", Outcome(e), e);
  return e;
}

int CopyFileToDirExtRename(const char* source, const char* dir, const char* tmpExt, const char* finalExt) {
  int e = kDefsFilePath;
  std::string base = source ? Base(source) : "";
  size_t dot = base.rfind('.');
  // "src.dat" becomes "src", while a name whose only dot comes first, such as ".dat", stays whole.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  std::string tmp = dir ? Join(dir, base + "." + (tmpExt ? tmpExt : "")) : "";
  if (source && dir && tmpExt && finalExt && !base.empty()) {
    // The data goes under the temporary extension first, so the final name appears only once the
    // copy is complete.
    e = Copy(source, tmp.c_str(), false);
    if (e == kDefsFileOk && rename(tmp.c_str(), Join(dir, base + "." + finalExt).c_str()) != 0) {
      unlink(tmp.c_str());
      e = kDefsFileRename;
    }
  }
  VeTrace(kTraceCleanup, "CopyFileToDirExtRename %s to %s\\%s.%s tmp %s, %s (%d)", source ? source : "",
          dir ? dir : "", base.c_str(), finalExt ? finalExt : "", tmpExt ? tmpExt : "", Outcome(e), e);
  return e;
}

int RenameOver(const char* source, const char* target, bool deleteSourceOnFailure) {
  if (!source || !target) return kDefsFileRename;
  if (rename(source, target) == 0) return kDefsFileOk;
  struct stat st;
  // lstat looks at the entry itself, so chmod, which follows links, is not applied through a
  // symbolic link.
  if (lstat(target, &st) == 0 && S_ISREG(st.st_mode)) chmod(target, 0600);
  unlink(target);
  if (rename(source, target) == 0) return kDefsFileOk;
  if (deleteSourceOnFailure) unlink(source);
  return kDefsFileRename;
}

uint32_t DefsVersionFromHeader(const uint8_t header[12]) {
  if (std::memcmp(header, "KORV", 4) != 0) return 0;
  // Bytes 4 to 7 hold the revision, lowest byte first. Only its low 9 bits are packed: 515 would
  // count as 3.
  uint32_t revision = static_cast<uint32_t>(header[4]) | static_cast<uint32_t>(header[5]) << 8 |
                      static_cast<uint32_t>(header[6]) << 16 | static_cast<uint32_t>(header[7]) << 24;
  uint32_t month = header[8], day = header[9], years = header[10];
  // The year byte counts from 1900, and the packed form starts at 1998. A smaller value would wrap
  // in the unsigned subtraction.
  if (years < 98) return 0;
  return (years - 98) << 18 | month << 14 | day << 9 | (revision & 0x1FF);
}

uint32_t DefsVersionOfDirectory(const char* dir) {
  if (!dir) return 0;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  int fd = -1;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dfd stays
  // open for openat.
  int listFd = fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!d && listFd >= 0) close(listFd);
  if (d) {
    // The directory is listed because the file's name may be in any letter case; the first match
    // is taken and opened under its real spelling.
    while (struct dirent* e = readdir(d)) {
      if (strcasecmp(e->d_name, "VIRSCAN1.DAT") == 0) {
        fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        break;
      }
    }
    closedir(d);
  }
  close(dfd);
  if (fd < 0) return 0;
  uint8_t header[12];
  ssize_t n = read(fd, header, sizeof header);
  close(fd);
  // A file shorter than 12 bytes gives 0, and the unfilled part of the buffer is not read.
  return n == static_cast<ssize_t>(sizeof header) ? DefsVersionFromHeader(header) : 0;
}
