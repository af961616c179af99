// The definitions utilities object itself: construction from the
// configuration file, the log file and log callbacks, version and cancel.
#include "definitions/defutils.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "definitions/compat/profile.h"
#include "definitions/storefs.h"

namespace {

constexpr off_t kMaxLogSize = 1048576;
constexpr size_t kMaxLogLine = 16383;
const char kBannerRule[] =
    "+++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++";

// The log name: its last component, with ".log" added unless it already ends
// in ".log" or ".txt".
std::string LogFileName(const char* configured) {
  std::string value = configured;
  size_t slash = value.rfind('/');
  std::string name = slash == std::string::npos ? value : value.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos ||
      (strcasecmp(name.c_str() + dot, ".log") != 0 && strcasecmp(name.c_str() + dot, ".txt") != 0))
    name += ".log";
  return name;
}

}  // namespace

CDefUtils::CDefUtils(const char* pszConfigFile) : m_pszConfigFile(pszConfigFile) {
  DuResult result = SetDefsDir();
  if (DuSucceeded(result)) m_LastResult = SetupNames(nullptr);
  OpenLogFile();
  Log("CDefUtils::CDefUtils() - DefUtils version %s\n", kVersion);
  Log("CDefUtils::CDefUtils() - Config file: %s\n", m_pszConfigFile != nullptr ? m_pszConfigFile : "<null>");
  Log("CDefUtils::CDefUtils() - ending with %s\n", GetLastResultString());
}

CDefUtils::~CDefUtils() {
  if (!m_pszDefsDir.empty()) UnLockTidefetch();
  Log("CDefUtils::~CDefUtils(): destructor exiting.\n");
  if (m_pLogFile != nullptr) fclose(m_pLogFile);
}

std::string CDefUtils::UtilitiesConfigFile() const {
  if (m_bUsingDefaultConfig || m_pszConfigFile == nullptr) return kDefUtilsDefaultConf;
  return m_pszConfigFile;
}

void CDefUtils::OpenLogFile() {
  // The configuration file keeps its owner and mode: it decides where root
  // works, so it is never opened to the store's group for writing.
  std::string config = UtilitiesConfigFile();
  if (!m_objDuTx.DuFileExists(config.c_str())) return;
  char value[kDuPathSize];
  if (defcompat::GetPrivateProfileString("defutillog", "defutillog_name", "", value, sizeof value,
                                         config.c_str()) == 0)
    return;
  std::string name = LogFileName(value);
  std::string dir;
  if (defcompat::GetPrivateProfileString("defutillog", "defutillog_dir", "", value, sizeof value,
                                         config.c_str()) > 0) {
    if (!CreateFullPath(value, false, false)) return;
    dir = value;
  } else {
    if (m_pszDefsDir.empty()) return;
    dir = m_pszDefsDir;
  }
  std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The log lies in the store by default, where the group may put a hard
  // link to any file of the system under its name: a file with a second
  // name is neither cut short, written nor given to the group, and a large
  // log is cut only once it is known to be the log.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  gid_t group;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
      (opened.st_size > kMaxLogSize && ftruncate(fd, 0) != 0)) {
    close(fd);
    return;
  }
  if (defstore::LookupGroup(kDefsGroup, &group) && fchown(fd, opened.st_uid, group) == 0) fchmod(fd, 0660);
  m_pLogFile = fdopen(fd, "a");
  if (m_pLogFile == nullptr) {
    close(fd);
    return;
  }
  m_pszLogFile = path;
  time_t now = time(nullptr);
  char when[64] = "";
  ctime_r(&now, when);
  fprintf(m_pLogFile, "\n\n%s\n", kBannerRule);
  fprintf(m_pLogFile, "\nLogging Started @ DefUtils Version %s %p %s \n", kVersion, static_cast<void*>(this), when);
  fprintf(m_pLogFile, "%s\n\n", kBannerRule);
  fflush(m_pLogFile);
}

void CDefUtils::Log(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  LogV(format, args);
  va_end(args);
}

void CDefUtils::LogV(const char* format, va_list args) const {
  if (m_pLogFile == nullptr && m_apLogCallbacks[0] == nullptr) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &utc);
  char line[kMaxLogLine + 1];
  int prefix = snprintf(line, sizeof line, "%s.%06ld GMT ", stamp, static_cast<long>(now.tv_usec));
  if (prefix < 0) return;
  vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
  if (m_pLogFile != nullptr) {
    fputs(line, m_pLogFile);
    fflush(m_pLogFile);
  }
  for (CLogCallback* callback : m_apLogCallbacks)
    if (callback != nullptr) callback->OnLogMessage(line);
}

bool CDefUtils::GetVersion(uint32_t version[4]) {
  if (version != nullptr) {
    version[0] = 4;
    version[1] = 21;
    version[2] = 1;
    version[3] = 5;
  }
  return true;
}

bool CDefUtils::Cancel() {
  Log("CDefUtils::Cancel(): *** received cancel request *** \n");
  m_bCancelled = 1;
  return true;
}

DuResult CDefUtils::AddLogCallback(CLogCallback* callback) {
  if (callback == nullptr) return m_LastResult = DU_E_INVALID_PARAMETER;
  for (CLogCallback*& slot : m_apLogCallbacks) {
    if (slot == nullptr) {
      slot = callback;
      return m_LastResult = DU_S_OK;
    }
  }
  return m_LastResult = DU_E_LOG_CALLBACKS_FULL;
}

DuResult CDefUtils::RemoveLogCallback(CLogCallback* callback) {
  if (callback == nullptr) return m_LastResult = DU_E_INVALID_PARAMETER;
  for (int i = 0; i < kMaxLogCallbacks; ++i) {
    if (m_apLogCallbacks[i] != callback) continue;
    for (int j = i; j + 1 < kMaxLogCallbacks; ++j) m_apLogCallbacks[j] = m_apLogCallbacks[j + 1];
    m_apLogCallbacks[kMaxLogCallbacks - 1] = nullptr;
    return m_LastResult = DU_S_OK;
  }
  return m_LastResult = DU_E_MISSING_LOG_CALLBACK;
}

bool CDefUtils::SetDoAuthenticationCheck(bool authenticate) {
  m_bAuthenticate = authenticate;
  m_LastResult = DU_S_OK;
  return true;
}

bool CDefUtils::InitDefsPlatform(int platform) {
  m_nPlatform = static_cast<uint32_t>(platform);
  m_LastResult = DU_S_OK;
  return true;
}

bool CDefUtils::IsNetworkDefs() {
  Log("CDefUtils::IsNetworkDefs() - Not Used \n");
  return false;
}
