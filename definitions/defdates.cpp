// A set's date and revision (from its catalog, else from the header of its
// definitions file), its sequence number, and the minimum sequence number and
// generation id that the master content file can require.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/storefs.h"
#include "definitions/profilenames.h"

namespace {

using defnames::kKeyMissing;
constexpr size_t kHeaderSize = 32;

// One part of a catalog date: a decimal number that is not 0.
long DatePart(const std::string& text, size_t at, size_t length) {
  std::string part = text.substr(at, length);
  // Text that does not start with a number gives 0, which the caller treats as a bad date.
  return strtol(part.c_str(), nullptr, 10);
}

uint32_t LittleEndian32(const unsigned char* p) {
  // Each byte is widened before its shift, since p[3] << 24 in a signed int could overflow.
  // Building the number from bytes also makes it independent of the host's byte order and of
  // alignment.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Null outputs are skipped, so a caller may ask for only some of the parts.
void SetDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision, long y, long m, long d, long r) {
  if (year != nullptr) *year = static_cast<uint16_t>(y);
  if (month != nullptr) *month = static_cast<uint16_t>(m);
  if (day != nullptr) *day = static_cast<uint16_t>(d);
  if (revision != nullptr) *revision = static_cast<uint32_t>(r);
}

}  // namespace

DuResult CDefUtils::GetDefDate(const char* dir, uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision,
                               bool bText) {
  Log("CDefUtils::GetDefDate - start.\n");
  if (dir == nullptr) return DU_E_INVALID_PARAMETER;
  char catalog[kDuPathSize];
  DuStrCopy(catalog, dir, sizeof catalog);
  DuAppendFileName(catalog, "catalog.dat", sizeof catalog);
  char value[kDuPathSize];
  defcompat::GetPrivateProfileString("verInfo", "Date", kKeyMissing, value, sizeof value, catalog);
  DuResult result;
  // The catalog decides as soon as it has a date: a malformed one is an error and does not lead to
  // the definitions file.
  if (strcmp(value, kKeyMissing) != 0) {
    // Cleared before parsing, so a malformed date leaves zeros and not the caller's old values.
    SetDate(year, month, day, revision, 0, 0, 0, 0);
    std::string date = value;
    long y = 0, m = 0, d = 0, r = 0;
    // "20240315.012" splits into 2024, 3, 15 and 12. The character at position 8 is skipped
    // without being checked. The length test also keeps the substr positions in range.
    if (date.size() == 12) {
      y = DatePart(date, 0, 4);
      m = DatePart(date, 4, 2);
      d = DatePart(date, 6, 2);
      r = DatePart(date, 9, 3);
    }
    if (y != 0 && m != 0 && d != 0 && r != 0) {
      SetDate(year, month, day, revision, y, m, d, r);
      result = DU_S_OK;
    } else {
      result = DU_E_FILE_FORMAT;
    }
  } else {
    char file[kDuPathSize];
    DuStrCopy(file, dir, sizeof file);
    DuAppendFileName(file, bText ? "virscant.dat" : "virscan1.dat", sizeof file);
    defstore::ScopedFd fd(OpenFileAnyCase(file, O_RDONLY, 0));
    unsigned char header[kHeaderSize];
    if (fd.get() < 0) {
      // On an open or read failure the outputs are not touched, unlike on a format error, which
      // zeroes them.
      result = DU_E_VIRSCAN1_OPEN;
    } else if (read(fd.get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
      result = DU_E_VIRSCAN1_READ;
    } else {
      uint32_t r = LittleEndian32(header + 4);
      unsigned m = header[8], d = header[9], y = header[10];
      // The year byte counts from 1900, so 100 to 200 means 2000 to 2100 and 124 is 2024. The
      // revision is limited to three digits, which is the room it has in the sequence number; 0 is
      // allowed here but not in a catalog date.
      if (r <= 999 && m >= 1 && m <= 12 && d >= 1 && d <= 31 && y >= 100 && y <= 200) {
        SetDate(year, month, day, revision, y + 1900, m, d, r);
        result = DU_S_OK;
      } else {
        SetDate(year, month, day, revision, 0, 0, 0, 0);
        result = DU_E_FILE_FORMAT;
      }
    }
  }
  Log("CDefUtils::GetDefDate( szDir: %s ) - end, returning: %s.\n", dir, GetResultString(result));
  return result;
}

bool CDefUtils::DefsAreAboveMinimumSequenceNumber(const char* dir, uint64_t minimum) {
  if (dir == nullptr || *dir == '\0') return false;
  Log("CDefUtils::DefsAreAboveMinimumSequenceNumber() - start %s, MinimumSeqNumber: %" PRIu64 "\n", dir, minimum);
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  // Definitions whose date cannot be read never meet a minimum, not even 0.
  if (!DuSucceeded(GetDefDate(dir, &year, &month, &day, &revision, false))) {
    Log("CDefUtils::DefsAreAboveMinimumSequenceNumber() - could not retrieve date of  defs: %s, returning false\n",
        dir);
    return false;
  }
  // Lays the parts out as decimal digits, two each for year, month and day and three for the
  // revision, so a later date gives a larger number. 2024-03-15 revision 12 gives 240000000 +
  // 300000 + 15000 + 12 = 240315012.
  uint64_t sequence = (static_cast<uint64_t>(year) - 2000) * 10000000 + static_cast<uint64_t>(month) * 100000 +
                      static_cast<uint64_t>(day) * 1000 + revision;
  Log("CDefUtils::DefsAreAboveMinimumSequenceNumber() - sequence number of defs %s is %" PRIu64 "\n", dir, sequence);
  // Despite the method's name, a number equal to the minimum is enough.
  bool above = sequence >= minimum;
  Log(above ? "CDefUtils::DefsAreAboveMinimumSequenceNumber() - returning true\n"
            : "CDefUtils::DefsAreAboveMinimumSequenceNumber() - returning false\n");
  return above;
}

bool CDefUtils::GetDefsGenerationIdList(const char* dir, char* list, int size) {
  if (dir == nullptr || *dir == '\0' || list == nullptr || size < 1) return false;
  char catalog[kDuPathSize];
  DuStrCopy(catalog, dir, sizeof catalog);
  DuAppendFileName(catalog, "catalog.dat", sizeof catalog);
  defcompat::GetPrivateProfileString("verInfo", "GenerationId", kKeyMissing, list, static_cast<defcompat::DWORD>(size),
                                     catalog);
  // An empty entry counts as no list, just like a missing one. On false the buffer may hold the
  // marker text, so the caller must not use it.
  return list[0] != '\0' && strncmp(list, kKeyMissing, strlen(kKeyMissing)) != 0;
}

bool CDefUtils::DefsCompatibleWithGenerationIdList(const char* dir, uint32_t requiredGenerationId) {
  if (dir == nullptr || *dir == '\0') return false;
  Log("CDefUtils::DefsCompatibleWithGenerationIdList() - start %s, RequiredGenerationId: %lu\n", dir,
      static_cast<unsigned long>(requiredGenerationId));
  char list[1025];
  bool compatible = false;
  if (GetDefsGenerationIdList(dir, list, sizeof list)) {
    // Logged before the loop because strtok_r writes NULs into the list, after which only its
    // first token would print.
    Log("CDefUtils::DefsCompatibleWithGenerationIdList() - generationidList of defs %s is %s\n", dir, list);
    char* state = nullptr;
    // Stops at the first match: with "3,7,12" and a required 7, the second token ends the loop.
    // Empty tokens are skipped by strtok_r.
    for (char* token = strtok_r(list, ",", &state); token != nullptr && !compatible;
         token = strtok_r(nullptr, ",", &state)) {
      // Each token is judged on its own: an out-of-range token must not
      // spoil the ones after it.
      errno = 0;
      long value = strtol(token, nullptr, 10);
      // A 0 in the list never matches, because the value must be positive. A required id of 0 is
      // met only by definitions without a list.
      compatible = errno != ERANGE && value > 0 && static_cast<unsigned long>(value) == requiredGenerationId;
    }
  } else {
    Log("CDefUtils::DefsCompatibleWithGenerationIdList() - generationidList of defs %s is NULL, comparing required "
        "generationId to a generationId value of 0\n",
        dir);
    // Definitions without a list are taken as generation 0, so they satisfy only a requirement of
    // 0.
    compatible = requiredGenerationId == 0;
  }
  Log("CDefUtils::DefsCompatibleWithGenerationIdList() - returning %s\n", compatible ? "true" : "false");
  return compatible;
}

bool CDefUtils::GetTopLevelDefinitionsDir(char* dir, int size) {
  Log("CDefUtils::GetTopLevelDefinitionsDir() - start\n");
  if (dir == nullptr) {
    m_LastResult = DU_E_INVALID_PARAMETER;
    Log("CDefUtils::GetTopLevelDefinitionsDir(): the top level defs dir is passed in as NULL, returning %s\n",
        GetLastResultString());
    return false;
  }
  // Gives the caller an empty string to fall back on should GetBaseDir fail without writing
  // anything. The guard is needed because a size of 0 leaves no room even for the NUL.
  if (size > 0) *dir = '\0';
  bool ok = GetBaseDir(dir, size);
  if (ok) {
    Log("CDefUtils::GetTopLevelDefinitionsDir(): the top level defs dir is %s\n", dir);
    m_LastResult = DU_S_OK;
  } else {
    // Replaces whatever result was set before, so callers see one code for every failure to get
    // the base directory.
    m_LastResult = DU_E_FAILED_TO_GET_DEFBASE_DIR;
  }
  Log("CDefUtils::GetTopLevelDefinitionsDir - end, returning %s, %s.\n", GetLastResultString(),
      ok ? "true" : "false");
  return ok;
}

bool CDefUtils::GetRequiredGenerationId(uint32_t* id) {
  // Cleared first, so every failing path leaves 0 and the return value has to tell that apart from
  // a stored 0.
  if (id != nullptr) *id = 0;
  Log("CDefUtils::GetRequiredGenerationId() - start\n");
  if (m_pszDefsDir.empty()) {
    Log("CDefUtils::GetRequiredGenerationId() - base directory not set\n");
    m_LastResult = DU_E_MISSING_DEF_BASE_DIR;
    return false;
  }
  char top[kDuPathSize];
  if (!GetTopLevelDefinitionsDir(top, sizeof top)) {
    Log("CDefUtils::GetRequiredGenerationId() - could not retrieve top level definitions folder\n");
    // m_LastResult is not set here because GetTopLevelDefinitionsDir has already stored the
    // reason.
    return false;
  }
  std::string master = std::string(top) + "/contentmetadata.dat";
  if (!m_objDuTx.DuFileExists(master.c_str())) {
    Log("CDefUtils::GetRequiredGenerationId() - master content INI file not found\n");
    m_LastResult = DU_E_MASTERCONTENT_FILE_NOT_FOUND;
    return false;
  }
  // Each definitions type has its own section in the master file; "virusdefs" serves when no type
  // was set.
  const char* section = m_bHasDefsType ? m_pszDefsType.c_str() : "virusdefs";
  char value[kDuPathSize];
  defcompat::GetPrivateProfileString(section, "RequiredGenerationId", kKeyMissing, value, sizeof value,
                                     master.c_str());
  if (strcmp(value, kKeyMissing) != 0) {
    char* end = nullptr;
    errno = 0;
    long number = strtol(value, &end, 10);
    // end equal to value means there were no digits at all; characters after the number are
    // tolerated. The upper bound matters where long has 64 bits: 4294967296 would otherwise be cut
    // to 0 and look like a valid id.
    if (end != value && errno != ERANGE && number >= 0 && static_cast<unsigned long>(number) <= UINT32_MAX) {
      if (id != nullptr) *id = static_cast<uint32_t>(number);
      Log("CDefUtils::GetRequiredGenerationId() - RequiredGenerationId found in master INI file is %lu\n",
          static_cast<unsigned long>(number));
      m_LastResult = DU_S_OK;
      Log("CDefUtils::GetRequiredGenerationId - end, returning %s, %s.\n", "DU_S_OK", "true");
      return true;
    }
    Log("CDefUtils::GetRequiredGenerationId() - RequiredGenerationId was < 0 or out of range\n");
  }
  // A missing entry and an unusable one both end here with the same result; only the log tells
  // them apart.
  m_LastResult = DU_E_REQD_GENERATIONID_NOT_FOUND;
  Log("CDefUtils::GetRequiredGenerationId - end, returning %s, %s.\n", GetLastResultString(), "false");
  return false;
}

// Takes the same steps and the same section choice as GetRequiredGenerationId, so a change to how
// the master file is located belongs in both. A caller must check the return value, since 0 is
// also what a failure leaves in *number.
bool CDefUtils::GetMinimumSequenceNumber(uint64_t* number) {
  if (number != nullptr) *number = 0;
  Log("CDefUtils::GetMinimumSequenceNumber() - start\n");
  if (m_pszDefsDir.empty()) {
    Log("CDefUtils::GetMinimumSequenceNumber() - base directory not set\n");
    m_LastResult = DU_E_MISSING_DEF_BASE_DIR;
    return false;
  }
  char top[kDuPathSize];
  if (!GetTopLevelDefinitionsDir(top, sizeof top)) {
    Log("CDefUtils::GetMinimumSequenceNumber() - could not retrieve top level definitions folder\n");
    // The reason is already in m_LastResult from GetTopLevelDefinitionsDir.
    return false;
  }
  std::string master = std::string(top) + "/contentmetadata.dat";
  if (!m_objDuTx.DuFileExists(master.c_str())) {
    Log("CDefUtils::GetMinimumSequenceNumber() - master content INI file not found\n");
    m_LastResult = DU_E_MASTERCONTENT_FILE_NOT_FOUND;
    return false;
  }
  const char* section = m_bHasDefsType ? m_pszDefsType.c_str() : "virusdefs";
  char value[kDuPathSize];
  defcompat::GetPrivateProfileString(section, "MinimumSequenceNumber", kKeyMissing, value, sizeof value,
                                     master.c_str());
  if (strcmp(value, kKeyMissing) != 0) {
    char* end = nullptr;
    errno = 0;
    // Parsed as long long because the result is 64 bits wide on every platform, while long may
    // have only 32.
    long long parsed = strtoll(value, &end, 10);
    // Negative numbers must be refused before the cast: -1 would become the largest uint64_t, a
    // minimum that no definitions could reach.
    if (end != value && errno != ERANGE && parsed >= 0) {
      if (number != nullptr) *number = static_cast<uint64_t>(parsed);
      Log("CDefUtils::GetMinimumSequenceNumber() - MinimumSequenceNumber found in master INI file is %llu\n",
          static_cast<unsigned long long>(parsed));
      m_LastResult = DU_S_OK;
      Log("CDefUtils::GetMinimumSequenceNumber - end, returning %s, %s.\n", "DU_S_OK", "true");
      return true;
    }
    Log("CDefUtils::GetMinimumSequenceNumber() - MinimumSequenceNumber was < 0 or out of range\n");
  }
  // Reached both when the entry is missing and when its number was refused above.
  m_LastResult = DU_E_MINIMUM_SEQ_NOT_FOUND;
  Log("CDefUtils::GetMinimumSequenceNumber - end, returning %s, %s.\n", GetLastResultString(), "false");
  return false;
}
