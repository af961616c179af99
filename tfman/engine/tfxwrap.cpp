#include "tfman/engine/tfxwrap.h"

#include <sys/stat.h>
#include <syslog.h>

#include <ctime>
#include <mutex>

#include "base/registry/registry.h"
#include "tfman/engine/executil.h"
#include "tfman/engine/tflog.h"

namespace {

constexpr char kTfxwrapModule[] = "tfman.CTfxwrap";
constexpr char kTidefetchKey[] = "\\Korvalis Bexguard\\Tidefetch";
constexpr char kLastGoodSession[] = "LastGoodSession";

std::mutex g_sessionLock;

std::string BelowDirectory(const std::string& directory, const char* tail) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + tail;
}

}  // namespace

std::string CTfxwrap::ProgramPath(const std::string& directory) {
  return BelowDirectory(directory, "korvalis_antivirus/vel");
}

bool CTfxwrap::isUpdateLocked(const std::string& directory) {
  struct stat st;
  return stat(BelowDirectory(directory, "virusdefs/tflock.dat").c_str(), &st) == 0;
}

int CTfxwrap::runTidefetch(const std::string& directory) {
  const std::string program = ProgramPath(directory);
  struct stat st;
  if (stat(program.c_str(), &st) != 0) {
    TfLogError(kTfxwrapModule, "%s: %s doesn't exist", "runTidefetch", program.c_str());
    return 1;
  }
  CExecUtil exec(program, {"tidefetch", "--update"});
  int result = exec.run();
  if (result != 0) {
    syslog(LOG_ERR, "%s", "failed to start tidefetch process.");
    return result;
  }
  TfLogDebug(kTfxwrapModule, "%s", "vel tidefetch using tfx is started");
  result = exec.wait();
  if (result != 0) {
    syslog(LOG_ERR, "%s", "failed to run tidefetch.");
    return result;
  }
  syslog(LOG_NOTICE, "%s", "succeeded to run tidefetch.");
  std::string now;
  getSessionTime(now);
  storeLastGoodSession(now);
  return 0;
}

int CTfxwrap::getSessionTime(std::string& out) {
  out = std::to_string(static_cast<long long>(time(nullptr))) + "000";
  return 0;
}

void CTfxwrap::storeLastGoodSession(const std::string& text) {
  if (text.empty()) return;
  HKEY key = 0;
  if (RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, kTidefetchKey, &key) != 0) return;
  {
    std::lock_guard<std::mutex> hold(g_sessionLock);
    RegSetValueExUtf8(key, kLastGoodSession, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                      static_cast<DWORD>(text.size()));
  }
  RegCloseKey(key);
}

void CTfxwrap::getLastGoodSession(std::string& out) {
  out.clear();
  HKEY key = 0;
  if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, kTidefetchKey, 0, 0, &key) != 0) return;
  {
    std::lock_guard<std::mutex> hold(g_sessionLock);
    char buffer[1025] = {};
    DWORD length = 1024;
    DWORD type = 0;
    if (RegQueryValueExUtf8(key, kLastGoodSession, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &length) == 0)
      out = buffer;
  }
  RegCloseKey(key);
}
