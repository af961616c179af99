/*
 * Keeps the process's one event log behind a file-level pointer and passes settings, events and
 * plug-in names on to it. CreateKoLog comes first, since the other operations do nothing or log an
 * error while the pointer is null. Extension logs are added once plug-ins are known and have to be
 * released before the log is deleted.
 */
#include "orbd/logs/kologmanager.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "orbd/core/orblog.h"
#include "orbd/plugins/pluginmanager.h"

namespace orb {

namespace {

const char kKologManagerCategory[] = "orb.KoLogManager";
IKoLog* eventLog = nullptr;
bool extensionsCreated = false;

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". The search starts at 1 to pass over
// the leading slash, and mkdir results are ignored because existing directories are normal.
void MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    mkdir(dir.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
}

}  // namespace

IKoLog* KoLogManager::CreateKoLog(IPathProvider* paths, IDebugLog* debugLog) {
  if (!paths) return nullptr;
  // A later call returns the existing log and ignores its arguments.
  if (eventLog) return eventLog;
  const std::string dir = std::string(paths->GetPath(1)) + "/Logs";
  MakeDirs(dir);
  eventLog = KlCreateKoLog((dir + "/syslog.log").c_str(), (dir + "/seclog.log").c_str(), debugLog, 1);
  return eventLog;
}

IKoLog* KoLogManager::GetKoLog() { return eventLog; }

// Call ReleaseTechnologyExtensions first: with a null pointer it returns early and
// extensionsCreated stays true, so a new log would get no extensions.
void KoLogManager::DeleteKoLog() {
  if (!eventLog) return;
  KlDeleteKoLog(eventLog);
  eventLog = nullptr;
}

void KoLogManager::CreateTechnologyExtensions(PluginManager* plugins, IPathProvider* paths) {
  // The early returns leave the flag unset, so a call made before plug-ins are loaded can be
  // repeated.
  if (extensionsCreated || !paths || !plugins || !eventLog) return;
  const int n = plugins->GetPluginCount();
  if (n <= 0) return;
  // GetPluginNames receives no array size, so the number of plug-ins must not grow between the two
  // calls.
  std::vector<const char*> names(size_t(n), nullptr);
  const int count = plugins->GetPluginNames(names.data());
  if (count <= 0) return;
  const std::string dir = std::string(paths->GetPath(1)) + "/Logs/";
  eventLog->CreateTechnologyExtensions(names.data(), count, dir.c_str());
  extensionsCreated = true;
}

void KoLogManager::ReleaseTechnologyExtensions() {
  if (!extensionsCreated || !eventLog) return;
  eventLog->ReleaseTechnologyExtensions();
  extensionsCreated = false;
}

void KoLogManager::SetLogLimits(int systemSize, int systemDays, int securitySize, int securityDays) {
  if (!eventLog) {
    log::Error(kKologManagerCategory, "Create the IKoLog interface failed.");
    return;
  }
  // Index 0 is the system log and 1 the security log; setters run only for values that differ.
  const int pairs[2][2] = {{systemSize, systemDays}, {securitySize, securityDays}};
  for (uint32_t index = 0; index < 2; ++index) {
    if (uint32_t(pairs[index][0]) != eventLog->GetMaxLogSize(index))
      eventLog->SetMaxLogSize(uint32_t(pairs[index][0]), index);
    if (uint32_t(pairs[index][1]) != eventLog->GetMaxLogAge(index))
      eventLog->SetMaxLogAge(uint32_t(pairs[index][1]), index);
  }
}

void KoLogManager::WriteEvent(uint32_t eventId, uint32_t severity, const char* source, const char* text) {
  if (!source) {
    log::Error(kKologManagerCategory, "Bad parameter - 0!");
    return;
  }
  if (!text) {
    log::Error(kKologManagerCategory, "Bad parameter - 1!");
    return;
  }
  if (!eventLog) {
    log::Error(kKologManagerCategory, "Create the IKoLog interface failed.");
    return;
  }
  eventLog->WriteSystemEvent(eventId, 0, source, severity, text, nullptr, 0);
}

}  // namespace orb
