// Micro-definitions around the hub directories: where the binary and text
// hubs live, the recorded outcome of the last micro-definition update per
// hub kind, the channel text that names the binary hub set's state, the
// check that a patched set is newer than the store's newest, and the names
// of the update types.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "definitions/compat/profile.h"
#include "definitions/defutils.h"
#include "definitions/storefs.h"

namespace {

// Both arrays are indexed by `bText ? 1 : 0`, so the binary entry must stay first in each. Several
// methods below spell "/binhub" and "/texthub" out themselves, so a renamed hub has to change
// there as well.
constexpr const char* kHubNames[2] = {"binhub", "texthub"};
constexpr const char* kLastUpdateKeys[2] = {"LastBinUpdate", "LastTextUpdate"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kBinaryChannel[] = "MicroDefsB";
// Counted in calendar months. Up to this age a set is named by its month alone; the limit stays
// below 12 so that one month name can't stand for two different years.
constexpr uint32_t kChannelMaxAge = 10;

const char* KindName(bool text) { return text ? "DU_TEXT" : "DU_BINARY"; }

}  // namespace

// The path is written to `dir` before the directory is probed, so a caller that gets false for an
// absent hub still has the path it would have. With no base directory `dir` is left untouched. A
// plain file under the hub's name, or a directory this process can't open for reading, counts as
// absent.
bool CDefUtils::GetHubDirectory(char* dir, int size, bool bText) {
  if (m_pszDefsDir.empty() || dir == nullptr || size < 1) return false;
  DuStrCopy(dir, m_pszDefsDir.c_str(), size);
  DuAppendFileName(dir, kHubNames[bText ? 1 : 0], size);
  // The store is writable by its group: a FIFO or a device put in the hub's
  // place must neither keep this process waiting nor count as the hub.
  int fd = open(dir, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NONBLOCK);
  bool exists = fd >= 0;
  if (exists) close(fd);
  Log("CDefUtils::GetHubDirectory(%s) - returning %s\n", dir, exists ? "true" : "false");
  return exists;
}

// Result codes below 32 mean success. Without a base directory the method returns before it sets
// m_LastResult, which then still holds the code of an earlier call.
bool CDefUtils::GetBinHubDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision) {
  if (m_pszDefsDir.empty()) {
    Log("m_pszDesDir is null, function prematurely returns.\n");
    return false;
  }
  m_LastResult = GetDefDate((m_pszDefsDir + "/binhub").c_str(), year, month, day, revision, false);
  Log("CDefUtils::GetBinHubDefsDate - end, returning %s. \n", GetResultString(m_LastResult));
  return m_LastResult < 32;
}

// False is returned only for bad parameters. A missing or incomplete hub still returns true with
// DU_S_OK, and shows up as a channel ending in ".Error" and a false `*pbHubOk`, so callers must
// look at those. With `bCheck` false, the hub directory merely has to exist to count as usable.
bool CDefUtils::GetBinHubVersion(char* channel, int size, bool* pbHubOk, bool bCheck) {
  Log("CDefUtils::GetBinHubVersion - start, bCheckIfAllHubFilesArePresent is %s \n", bCheck ? "true" : "false");
  if (channel == nullptr || pbHubOk == nullptr || size < 1) {
    m_LastResult = DU_E_INVALID_PARAMETER;
    return false;
  }
  char hub[kDuPathSize] = "";
  bool usable = false;
  if (!GetHubDirectory(hub, sizeof hub, false)) {
    Log("CDefUtils::GetBinHubVersion() - BinHub folder is not present.\n");
  } else {
    if (bCheck) {
      Log("CDefUtils::GetBinHubVersion() - checking if all the BinHub files are present\n");
      usable = AllHubFilesArePresent(hub, 0);
    } else {
      usable = true;
    }
    // The flag also needs a recorded "1" from the last update, but the channel doesn't: an intact
    // hub whose last update failed still gets its normal channel below, with the flag false.
    bool last = false;
    *pbHubOk = usable && GetMicroDefLastUpdateValue(&last, false) && last;
    Log("CDefUtils::GetBinHubVersion() - current binhub ok flag is : %s.\n", *pbHubOk ? "success" : "failure");
  }
  if (usable) {
    char name[64] = "";
    bool named = CreateDefDirName(hub, name, sizeof name, 0);
    Log("CDefUtils::GetBinHubVersion() - After calling CreateDefDirName, result is: %s.\n", named ? name : "failure");
    if (named && DetermineMicroDefChannel(name, kBinaryChannel, channel, size)) {
      m_LastResult = DU_S_OK;
      Log("CDefUtils::GetBinHubVersion - end, returning %s. \n", GetResultString(m_LastResult));
      return true;
    }
  }
  DuStrCopy(channel, (std::string(kBinaryChannel) + ".Error").c_str(), size);
  // The failure is also stored in the configuration file, so later calls of
  // GetMicroDefLastUpdateStatus see it. The flag is cleared afterwards because a missing hub never
  // set it, and a hub that could not be named may have left it true.
  SetMicroDefLastUpdateValue(false, false);
  Log("CDefUtils::GetBinHubVersion() - Either bHubCheck or bBinResult is false, save the err value.\n");
  *pbHubOk = false;
  m_LastResult = DU_S_OK;
  Log("CDefUtils::GetBinHubVersion - end, returning %s. \n", GetResultString(m_LastResult));
  return true;
}

bool CDefUtils::GetMicroDefLastUpdateStatus(bool* pbSucceeded) {
  Log("CDefUtils::GetMicroDefLastUpdateStatus() - start. \n");
  // Read into a local because GetMicroDefLastUpdateValue clears its output before it looks
  // anything up; this way the caller's variable changes only on success.
  bool value = false;
  if (pbSucceeded != nullptr && GetMicroDefLastUpdateValue(&value, false)) {
    *pbSucceeded = value;
    m_LastResult = DU_S_OK;
    Log("CDefUtils::GetMicroDefLastUpdateStatus() - succesfully retrieved last microdef update value: %s, returning "
        "true. \n",
        value ? "true" : "false");
    return true;
  }
  m_LastResult = DU_E_GENERAL;
  Log("CDefUtils::GetMicroDefLastUpdateStatus() - failed to get last microdef update value, returning false. \n");
  return false;
}

bool CDefUtils::GetMicroDefsResult(uint32_t* result) {
  Log("CDefUtils::GetMicroDefsResult - start. \n");
  if (result == nullptr) {
    m_LastResult = DU_E_GENERAL;
    Log("CDefUtils::GetMicroDefsResult - end, returning %s. \n", "failure");
    return false;
  }
  *result = m_nMicroDefsResult;
  m_LastResult = DU_S_OK;
  Log("CDefUtils::GetMicroDefsResult - end, returning %s. \n", "success");
  return true;
}

// This number lives only in the object, unlike the last update outcome, which goes to the
// configuration file. m_LastResult is not touched here, while the matching getter does set it.
bool CDefUtils::SetMicroDefsResult(uint32_t result) {
  Log("CDefUtils::SetMicroDefsResult - start. \n");
  m_nMicroDefsResult = result;
  Log("CDefUtils::SetMicroDefsResult - end. \n");
  return true;
}

bool CDefUtils::CreateHubDirectory(bool bText) {
  Log("CDefUtils::CreateHubDirectory - start.\n");
  if (m_pszDefsDir.empty()) return false;
  const std::string path = m_pszDefsDir + "/" + kHubNames[bText ? 1 : 0];
  const bool created = CreateFullPath(path.c_str(), false, false);
  const mode_t mode = defstore::ModeOf(m_pszDefsDir, 0770);
  // A hub that can't be given its owner and mode is deleted again and reported as a failure.
  if (!ChangeUnixOwner(path.c_str(), mode, true)) {
    DeleteDefsAndDirectory(path.c_str(), false);
    return false;
  }
  Log("CDefUtils::CreateHubDirectory - end. HubDir: %s, result: %s\n", path.c_str(), created ? "success" : "failure");
  return created;
}

// Neither deletion's result is examined, so trouble with the binary hub doesn't keep the text hub
// from being tried.
void CDefUtils::DeleteHubDirectories() {
  Log("CDefUtils::DeleteHubDirectories - start. \n");
  if (!m_pszDefsDir.empty()) {
    DeleteDefsAndDirectory((m_pszDefsDir + "/binhub").c_str(), true);
    Log("Calling DeleteDefsAndDirectory( %s ).\n", (m_pszDefsDir + "/texthub").c_str());
    DeleteDefsAndDirectory((m_pszDefsDir + "/texthub").c_str(), true);
  }
  Log("CDefUtils::DeleteHubDirectories - end.\n");
}

bool CDefUtils::CleanupBinHubDirectory() {
  Log("CDefUtils::CleanupBinHubDirectory - start.\n");
  if (m_pszDefsDir.empty()) {
    m_LastResult = DU_E_MISSING_DEF_BASE_DIR;
    Log("CDefUtils::CleanupBinHubDirectory - failed because the base directory is not set, returning false");
    return false;
  }
  const std::string hub = m_pszDefsDir + "/binhub";
  if (DeleteDefsAndDirectory(hub.c_str(), false)) {
    m_LastResult = DU_S_OK;
    Log("CDefUtils::CleanupBinHubDirectory - set last result to %s and returning true.\n",
        GetResultString(m_LastResult));
    return true;
  }
  m_LastResult = DU_E_GENERAL;
  Log("CDefUtils::CleanupBinHubDirectory - failed to delete the BinHub directory %s.\n", hub.c_str());
  return false;
}

// The configuration file keeps the owner and mode it has: giving it to the
// store's group would let that group redirect what root writes there.
bool CDefUtils::SetMicroDefLastUpdateValue(bool bSucceeded, bool bText) {
  Log("CDefUtils::SetMicroDefLastUpdateValue(%s, %s) - start.\n", bSucceeded ? "true" : "false", KindName(bText));
  const std::string file = UtilitiesConfigFile();
  // GetMicroDefLastUpdateValue picks section and key by the same rule. The two must change
  // together, or a stored outcome would no longer be found.
  const std::string& section = m_bHasDefsType ? m_pszTypeMicroDefsSection : m_pszSharedMicroDefsSection;
  bool written = defcompat::WritePrivateProfileString(section.c_str(), kLastUpdateKeys[bText ? 1 : 0],
                                                      bSucceeded ? "1" : "0", file.c_str()) != 0;
  Log("CDefUtils::SetMicroDefLastUpdateValue() - returning %s. \n", written ? "success" : "failure");
  return written;
}

// The return value says whether an outcome is recorded, `*pbValue` what it was. A stored "0", or
// any other text than "1", returns true with `*pbValue` false.
bool CDefUtils::GetMicroDefLastUpdateValue(bool* pbValue, bool bText) {
  if (pbValue == nullptr) return false;
  *pbValue = false;
  Log("CDefUtils::GetMicroDefLastUpdateValue - start. \n");
  const std::string file = UtilitiesConfigFile();
  const std::string& section = m_bHasDefsType ? m_pszTypeMicroDefsSection : m_pszSharedMicroDefsSection;
  char value[4096] = "";
  // The empty default makes a missing key come back with length 0, the same as an empty value;
  // both count as not recorded.
  if (defcompat::GetPrivateProfileString(section.c_str(), kLastUpdateKeys[bText ? 1 : 0], "", value, sizeof value,
                                         file.c_str()) == 0) {
    Log("CDefUtils::GetMicroDefLastUpdateValue - end, returning %s \n", "failure");
    return false;
  }
  *pbValue = strcmp(value, "1") == 0;
  Log("CDefUtils::GetMicroDefLastUpdateValue - end, returning %s \n", "success");
  return true;
}

bool CDefUtils::DetermineMicroDefChannel(const char* setName, const char* baseName, char* channel, int size) {
  return DetermineMicroDefChannelAt(setName, baseName, channel, size, time(nullptr));
}

// The set name must begin with year and month as YYYYMM; the rest is ignored. With `now` in March
// 2024, "20231105.003" gives 24291 - 24287 = 4 and the channel "MicroDefsB.Nov", while "202304"
// gives 11 and "MicroDefsB.Old".
bool CDefUtils::DetermineMicroDefChannelAt(const char* setName, const char* baseName, char* channel, int size,
                                           time_t now) {
  if (setName == nullptr || baseName == nullptr || channel == nullptr || size < 1 || strlen(setName) < 6)
    return false;
  const uint32_t year = static_cast<uint32_t>((setName[0] - '0') * 1000 + (setName[1] - '0') * 100 +
                                              (setName[2] - '0') * 10 + (setName[3] - '0'));
  const uint32_t month = static_cast<uint32_t>((setName[4] - '0') * 10 + (setName[5] - '0'));
  struct tm local {};
  localtime_r(&now, &local);
  // The subtraction is unsigned: a set dated one month ahead of the local clock wraps to
  // 4294967295 and so takes the ".Old" branch.
  const uint32_t age = (static_cast<uint32_t>(local.tm_year + 1900) * 12 + static_cast<uint32_t>(local.tm_mon + 1)) -
                       (year * 12 + month);
  std::string text;
  if (age <= kChannelMaxAge) {
    // An impossible month can still pass the age test: in March 2024 "202313" has age 2 and
    // "202400" age 3. Without this check they would index kMonths at 12 and at -1.
    if (month < 1 || month > 12) return false;
    text = std::string(baseName) + "." + kMonths[month - 1];
  } else {
    text = std::string(baseName) + ".Old";
  }
  DuStrCopy(channel, text.c_str(), size);
  return true;
}

// When the store's newest set can't be determined (a code of 32 or more), there is nothing to
// compare with and the patched set counts as newest. Otherwise one positive answer from the two
// comparisons is enough, and the second runs only if the first says no.
bool CDefUtils::DefsInPatchTargetDirAreNewest(const char* dir) {
  char newest[kDuPathSize] = "";
  if (GetNewestDefsInternal(newest, sizeof newest, DefsDir(), false) >= 32) return true;
  return DefsAreNewer(dir, newest, 0, 0) || DefsAreNewer(dir, newest, 1, 0);
}

// `type` is the index into kNames, so the order of the names is fixed: 0 is DU_INSTALL, 4 is
// DU_CHECK_HUBDEF. For 5 and above the method returns true and leaves `name` as it was.
bool CDefUtils::GetUpdateTypeName(uint32_t type, char* name, int size) {
  static constexpr const char* kNames[] = {"DU_INSTALL", "DU_TIDEFETCH", "DU_AV_UPDATER", "DU_OTHER",
                                           "DU_CHECK_HUBDEF"};
  if (name == nullptr || size < 1) return false;
  if (type < sizeof kNames / sizeof kNames[0]) {
    // Bounded copy without the store object's logging.
    strncpy(name, kNames[type], static_cast<size_t>(size) - 1);
    // strncpy adds no terminator when the name fills the space: with size 8 it copies "DU_INST",
    // and this line ends the string.
    name[size - 1] = '\0';
  }
  return true;
}
