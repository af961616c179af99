/*
 * Sweeps the client directory and turns the reports found there into threat events.
 * ProcessClientDir lets one pass run at a time, has ClientDirUsable check the directory, and lists
 * its names before changing anything. Report names ending in '~' go to ProcessReportFile, which
 * claims the file by renaming it, reads it line by line and passes complete reports to SendReport
 * under one syslog batch. Other report names are removed, and a second walk over the list removes
 * the remaining regular files with a dot in their name, except the alert file.
 */
#include "daemon/alerts/clientdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/platform/uniquefd.h"
#include "base/registry/accountnames.h"
#include "daemon/alerts/clientreport.h"
#include "daemon/runtime/debuglog.h"
#include "daemon/core/startup.h"
#include "daemon/logs/eventblock.h"
#include "daemon/logs/eventlog.h"
#include "daemon/threats/virusevent.h"

namespace {

constexpr DWORD kSecondActionDefault = 4;
constexpr char kAlertFileName[] = "qvwaf.dat";

std::atomic_flag passRunning = ATOMIC_FLAG_INIT;
std::mutex clientDirMutex;  // the renames of reports

// Directories a sweep must never touch, nor anything below the first group.
constexpr const char* kSystemTrees[] = {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                                        "/proc", "/sbin", "/sys", "/usr"};
// These are refused only as an exact match: /var/log is refused, a directory below it is not.
constexpr const char* kSystemDirs[] = {"/",        "/home",     "/media",     "/mnt",      "/opt",
                                       "/root",    "/run",      "/srv",       "/tmp",      "/var",
                                       "/var/lib", "/var/log",  "/var/tmp",   "/var/run",  "/var/spool",
                                       "/var/cache", "/var/mail", "/var/backups", "/var/opt", "/var/local"};

// The character after the prefix must be a slash or the end, so "/usr" covers "/usr/share" but not
// "/usrdata".
bool Below(const std::string& path, const char* tree) {
  const size_t n = strlen(tree);
  return path.compare(0, n, tree) == 0 && (path.size() == n || path[n] == '/');
}

// "*.cv?": a dot, "cv" and one more character at the end.
bool IsReportName(const char* name) {
  const size_t n = strlen(name);
  return n >= 4 && name[n - 4] == '.' && strncasecmp(name + n - 3, "cv", 2) == 0;
}

bool IsRegularEntry(int dirFd, const char* name) {
  struct stat st {};
  return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Links, directories and devices stay where they are; a name that no longer exists is passed over
// quietly.
void RemoveEntry(int dirFd, const char* name) {
  if (IsRegularEntry(dirFd, name)) unlinkat(dirFd, name, 0);
}

void SendReport(const ForwardedReport& report, SyslogBatch** batch) {
  CEventBlockWrapper wrapper;
  EventBlock& e = wrapper.Block();
  e.source = report.logger;
  e.event = report.event;
  e.category = kCategoryThreat;
  e.secondAction = kSecondActionDefault;
  e.flags = kEventFlagTypeSet;
  e.time = report.time;
  e.firstAction = report.action;
  e.actionTaken = report.realAction;
  wrapper.SetKey0(hClientKey.load(), true);
  wrapper.SetVirusName(report.virusName.c_str());
  wrapper.SetDescription(report.description.c_str());
  Sid sid{};
  SetUserIdentityNames(&sid, report.user.c_str(), report.computer.c_str());
  wrapper.SetSid(&sid);
  // The address of the caller's batch pointer, so all reports of one file share that batch.
  e.syslogBatchHolder = batch;
  GetScanActions(&e, &e.firstAction, &e.secondAction);
  ProcessVirusEvent(&wrapper, nullptr);
}

}  // namespace

bool ClientDirUsable(const char* path, std::string* reason) {
  if (!path || path[0] != '/') {
    *reason = "not an absolute path";
    return false;
  }
  char resolved[PATH_MAX];
  if (!realpath(path, resolved)) {
    *reason = std::string("cannot be resolved: ") + strerror(errno);
    return false;
  }
  std::string given = path;
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  const std::string real = resolved;
  // Trailing slashes were dropped first, so "/data/in/" passes, while "/data//in" and
  // "/data/x/../in" differ from their resolved form and are refused.
  if (real != given) {
    *reason = "reached through a symbolic link or a relative step";
    return false;
  }
  for (const char* tree : kSystemTrees)
    if (Below(real, tree)) {
      *reason = "a system directory";
      return false;
    }
  for (const char* dir : kSystemDirs)
    if (real == dir) {
      *reason = "a system directory";
      return false;
    }
  kor::UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *reason = "not a directory";
    return false;
  }
  // Group write is accepted only for group 0: mode 0775 passes with gid 0 and fails with gid 100.
  if (st.st_uid != 0 || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0)) {
    *reason = "not owned by root or writable by others";
    return false;
  }
  return true;
}

void ProcessReportFile(int dirFd, const char* name) {
  const std::string renamed = std::string(name) + "!";
  {
    std::lock_guard<std::mutex> lock(clientDirMutex);
    if (renameat(dirFd, name, dirFd, renamed.c_str()) != 0) {
      Real_dprintf("Could not rename file %s->%s : %u\n", name, renamed.c_str(), static_cast<unsigned>(errno));
      return;
    }
  }
  Real_dprintf("Process %s\n", renamed.c_str());
  // O_NONBLOCK keeps the open from hanging on a named pipe. Type and owner are then checked on the
  // descriptor, so they belong to the file that is read.
  kor::UniqueFd fd(openat(dirFd, renamed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    // Only root's reports are read; anything else goes unread.
    Real_dprintf("Could not open file\n");
    RemoveEntry(dirFd, renamed.c_str());
    return;
  }
  FILE* file = fdopen(fd.get(), "r");
  if (!file) {
    RemoveEntry(dirFd, renamed.c_str());
    return;
  }
  // The stream now owns the descriptor; without the release it would be closed twice.
  fd.Release();
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
  SyslogBatch* batch = nullptr;
  BeginSyslogBatch(&batch);
  // Lives outside the loop because a report builds up over several lines, and is sent when
  // ApplyReportLine returns true.
  ForwardedReport report;
  char line[kReportLineSize];
  while (fgets(line, sizeof line, file)) {
    if (ApplyReportLine(line, &report)) SendReport(report, &batch);
  }
  closer.reset();
  if (batch) EndSyslogBatch(batch);
  unlinkat(dirFd, renamed.c_str(), 0);
}

void ProcessClientDir() {
  if (!ClientDir[0]) return;
  // Each way out after this point must clear the flag, or no later pass would run.
  if (passRunning.test_and_set()) return;
  std::string reason;
  if (!ClientDirUsable(ClientDir, &reason)) {
    Real_dprintf("Client directory %s is not swept: %s\n", ClientDir, reason.c_str());
    passRunning.clear();
    return;
  }
  kor::UniqueFd dirFd(open(ClientDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.valid()) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a duplicate; dirFd is still needed
    // for the calls below.
    if (DIR* dir = fdopendir(fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0))) {
      while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
      }
      closedir(dir);
    }
    for (const std::string& name : names) {
      if (!IsReportName(name.c_str())) continue;
      try {
        if (name.back() == '~') ProcessReportFile(dirFd.get(), name.c_str());
        else RemoveEntry(dirFd.get(), name.c_str());
      } catch (...) {
        // The pass goes on with the next report.
      }
    }
    // A report left under its "!" name by an interrupted pass no longer matches IsReportName, but
    // its dot gets it removed here in the next pass.
    for (const std::string& name : names) {
      if (name.find('.') == std::string::npos || strcasecmp(name.c_str(), kAlertFileName) == 0) continue;
      RemoveEntry(dirFd.get(), name.c_str());
    }
  }
  passRunning.clear();
}
