// The authenticity check of a definition set: its guard files must carry a
// signature that chains to a built-in anchor, the catalog and every file the
// catalog lists for this platform must match their digests in those guards.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "definitions/defutils.h"
#include "definitions/guardverifier.h"
#include "definitions/profilenames.h"

namespace {

// Used when a caller passes platform 0. It must be an id present in kPlatforms, or the section
// lookup fails for each such call.
constexpr uint32_t kThisPlatform = 6;
constexpr int kSectionCapacity = 5;
using defnames::kCommonHubSection;

// The second hub name is null when a platform has one hub section, and localEndpoint is null when
// it has none. The functions below test these nulls, so a new row must keep the first hub name
// filled.
struct PlatformSections {
  uint32_t id;
  const char* hub[2];
  const char* localEndpoint;
};

const PlatformSections kPlatforms[] = {
    {1, {"Binary Hub Files - Intel", nullptr}, nullptr},
    {2, {"Binary Hub Files - Win IA64AP", nullptr}, "LocalEndpoint Files - Win IA64AP"},
    {3, {"Binary Hub Files - W32", "Binary Hub Files - W9X"}, nullptr},
    {4, {"Binary Hub Files - WinNT Intel", nullptr}, "LocalEndpoint Files - WinNT Intel"},
    {5, {"Binary Hub Files - Win EMT64AP", nullptr}, "LocalEndpoint Files - Win EMT64AP"},
    {6, {"Binary Hub Files - Linux", nullptr}, nullptr},
    {7, {"Binary Hub Files - AIX", nullptr}, nullptr},
    {8, {"Binary Hub Files - OS/400", nullptr}, nullptr},
    {9, {"Binary Hub Files - Solaris", nullptr}, nullptr},
    {10, {"Binary Hub Files - FreeBSD", nullptr}, nullptr},
    {11, {"Binary Hub Files - Mac", nullptr}, nullptr},
};

// Gives null for an id outside the table, such as 12; callers turn that into
// DU_E_INVALID_PARAMETER.
const PlatformSections* FindPlatform(uint32_t id) {
  for (const PlatformSections& p : kPlatforms)
    if (p.id == id) return &p;
  return nullptr;
}

// Tries the guard's signature files: its own name + ".sig", then the name cut
// to seven characters with a digit 1 to 9 appended where it fits.
DuResult AddGuardFileIfAuthentic(const CDefUtils& utils, CGuardFileVerifier& verifier, const char* dir,
                                 const char* guardName, const char* guardPath) {
  utils.Log("AddGuardIfAuthentic(...., : %s ): start \n", guardPath);
  DuResult result = DU_S_FALSE;
  std::vector<std::string> tried;
  for (int n = 0; n <= 9; ++n) {
    std::string name = guardName;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    if (n >= 1) {
      if (name.size() > 7) name.resize(7);
      if (name.size() <= 5) name += static_cast<char>('0' + n);
    }
    std::string signature = std::string(dir) + "/" + name + ".sig";
    // A path that does not fit the buffer size is handled like a file that does not exist. Without
    // a first signature file the guard gives an error; when a later candidate is absent the result
    // is DU_S_FALSE, meaning signatures were found but none was accepted.
    if (signature.size() >= kDuPathSize || !utils.DuTx().DuFileExists(signature.c_str())) {
      if (n == 0) {
        utils.Log("AddGuardFileIfAuthentic(): returning DU_E_MISSING_SIGNATURE_FILE. \n");
        result = DU_E_MISSING_SIGNATURE_FILE;
      } else {
        result = DU_S_FALSE;
      }
      break;
    }
    tried.push_back(name + ".sig");
    if (verifier.AddGuardFile(guardPath, signature.c_str()) == CGuardFileVerifier::kAccepted) {
      // Candidates that failed before the accepted one are exempted too. For defs.grd, if defs.sig
      // fails and defs1.sig is accepted, both names are exempt from needing a digest of their own.
      for (const std::string& file : tried) verifier.ExemptSignatureFile(file);
      result = DU_S_OK;
      break;
    }
    result = DU_S_FALSE;
  }
  utils.Log("AddGuarFileIfAuthentic-USE_OPENSSL returns %s. \n", CDefUtils::GetResultString(result));
  return result;
}

}  // namespace

DuResult CDefUtils::GetPlatformId(bool /*bUnused*/, uint32_t* platform) {
  if (platform != nullptr) *platform = kThisPlatform;
  return DU_S_OK;
}

// Checks the room for all names before writing the first, so on failure list and count stay
// unchanged. Platform 3 needs two places: with one already taken and a capacity of 3 it just fits.
DuResult CDefUtils::AddBinaryHubSections(const char** list, int* count, int capacity, uint32_t platform) {
  const PlatformSections* p = FindPlatform(platform);
  if (p == nullptr || list == nullptr || count == nullptr) return DU_E_INVALID_PARAMETER;
  int needed = p->hub[1] != nullptr ? 2 : 1;
  if (*count + needed > capacity) return DU_E_MORE_ROOM;
  for (int i = 0; i < needed; ++i) list[(*count)++] = p->hub[i];
  return DU_S_OK;
}

// Platforms without a local endpoint section, 6 among them, get DU_E_INVALID_PARAMETER, the same
// answer as an unknown id.
DuResult CDefUtils::AddLocalEndpointSection(const char** list, int* count, int capacity, uint32_t platform) {
  const PlatformSections* p = FindPlatform(platform);
  if (p == nullptr || p->localEndpoint == nullptr || list == nullptr || count == nullptr)
    return DU_E_INVALID_PARAMETER;
  if (*count + 1 > capacity) return DU_E_MORE_ROOM;
  list[(*count)++] = p->localEndpoint;
  return DU_S_OK;
}

// Serves both as a direct check of one file and as the callback for ProcessCatalogFiles. The
// context must point to the CGuardFileVerifier that holds the loaded guards, since the cast cannot
// verify its type; a null context or path gives false.
bool CDefUtils::IsTrustedCallback(const char* path, void* context) const {
  auto* verifier = static_cast<CGuardFileVerifier*>(context);
  // A path cut to the buffer may name another file: too long is not trusted.
  bool trusted = false;
  if (path != nullptr && verifier != nullptr && strlen(path) < kDuPathSize) {
    const char* slash = strrchr(path, '/');
    std::string name = slash != nullptr ? slash + 1 : path;
    // Guard and signature files cannot describe themselves; only those this
    // check loaded are exempt, any other listed ".sig" needs a digest.
    if (verifier->IsLoadedGuardOrSignature(name)) {
      trusted = true;
    } else {
      trusted = m_objDuTx.DuFileExists(path) && verifier->IsFileTrusted(path) == CGuardFileVerifier::kAccepted;
    }
  }
  Log(trusted ? "CDefUtils::IsTrustedCallback(%s, ...): file trusted.\n"
              : "CDefUtils::IsTrustedCallback(%s, ...): file not trusted.\n",
      path != nullptr ? path : "NULL");
  return trusted;
}

DuResult CDefUtils::IsAuthenticDefsInternal(const char* dir, bool* pbTrusted, uint32_t platform,
                                            bool bVerifySignatures) {
  return IsAuthenticDefsInternal(dir, pbTrusted, platform, bVerifySignatures, nullptr);
}

// The return value and *pbTrusted have to be read together: a set that fails a check usually comes
// back as DU_S_OK with the flag false, while errors are kept for cases such as bad parameters, no
// guard file or a cancelled walk. The flag is raised only after the last section has passed, and
// guards receives the verifier only then.
DuResult CDefUtils::IsAuthenticDefsInternal(const char* dir, bool* pbTrusted, uint32_t platform,
                                            bool bVerifySignatures, std::shared_ptr<CGuardFileVerifier>* guards) {
  // Emptied before the parameter checks, so a caller never keeps guards from an earlier call after
  // a failure.
  if (guards != nullptr) guards->reset();
  Log("CDefUtils::IsAuthenticDefsInternal(%s, ..., plat = %d, %s) - start\n", dir != nullptr ? dir : "NULL",
      static_cast<int>(platform), bVerifySignatures ? "true" : "false");
  if (dir == nullptr || *dir == '\0' || pbTrusted == nullptr) return DU_E_INVALID_PARAMETER;
  *pbTrusted = false;
  if (platform == 0) {
    GetPlatformId(true, &platform);
    Log("CDefUtils::IsAuthenticDefsInternal(): new calc-ed plat %d\n", static_cast<int>(platform));
  }
  // Held by a shared pointer so that a caller who asks for the guards can go on using them after
  // this function returns.
  auto held = std::make_shared<CGuardFileVerifier>();
  CGuardFileVerifier& verifier = *held;
  verifier.Initialize();
  // Set before any guard is added, so that it applies to all of them.
  verifier.SetVerifySignatures(bVerifySignatures);

  defcompat::WIN32_FIND_DATA data;
  defcompat::HANDLE search = m_objDuTx.DuFindFirstFile((std::string(dir) + "/*.grd").c_str(), &data);
  if (search == defcompat::INVALID_HANDLE_VALUE) {
    Log("CDefUtils::IsAuthenticDefsInternal(): could not find a guard file, returning %s\n",
        "DU_E_MISSING_GUARD_FILE");
    return DU_E_MISSING_GUARD_FILE;
  }
  int authentic = 0;
  do {
    std::string guardPath = std::string(dir) + "/" + data.cFileName;
    DuResult added = AddGuardFileIfAuthentic(*this, verifier, dir, data.cFileName, guardPath.c_str());
    // Results from 32 upward are errors and end the check at once, and the search handle has to be
    // closed on this path as well. A guard that gives DU_S_FALSE is only left uncounted, and the
    // loop goes on to the next.
    if (added >= 32) {
      defcompat::FindClose(search);
      Log("CDefUtils::IsAuthenticDefsInternal-USE_OPENSSL returns %s\n", GetResultString(added));
      return added;
    }
    if (added == DU_S_OK) ++authentic;
  } while (defcompat::FindNextFile(search, &data));
  defcompat::FindClose(search);
  // Without an accepted guard there are no digests to compare with, so the set is refused here.
  if (authentic == 0) {
    Log("CDefUtils::IsAuthenticDefsInternal()-USE_OPENSSL returns not trusted and DU_S_OK \n");
    return DU_S_OK;
  }
  // The catalog must pass before its sections are read, because it decides which files are checked
  // next; an altered catalog could leave files out.
  if (!IsTrustedCallback((std::string(dir) + "/catalog.dat").c_str(), &verifier)) {
    Log("CDefUtils::IsAuthenticDefsInternal(): returning %strusted and DU_S_OK\n", "not ");
    return DU_S_OK;
  }
  const char* sections[kSectionCapacity];
  int count = 0;
  DuResult listed;
  // The presence of rp.dat selects the local endpoint section in place of the common and binary
  // hub sections. For a platform without such a section the check then ends with
  // DU_E_INVALID_PARAMETER.
  if (m_objDuTx.DuFileExists((std::string(dir) + "/rp.dat").c_str())) {
    listed = AddLocalEndpointSection(sections, &count, 3, platform);
  } else {
    // The common section takes the first place, and a platform adds at most two more, which fills
    // the limit of 3 passed below.
    sections[count++] = kCommonHubSection;
    listed = AddBinaryHubSections(sections, &count, 3, platform);
  }
  if (listed != DU_S_OK) {
    Log("CDefUtils::IsAuthenticDefsInternal(): returning %s\n", GetResultString(listed));
    return listed;
  }
  for (int i = 0; i < count; ++i) {
    Log("CDefUtils::IsAuthenticDefsInternal(): checking [%s] files\n", sections[i]);
    DuResult walked = ProcessCatalogFiles(&CDefUtils::IsTrustedCallback, dir, sections[i], &verifier);
    if (walked != DU_S_OK) {
      // A cancelled walk also ends with a result other than DU_S_OK. It is reported separately so
      // that an interrupted check is not taken for a verdict on the files.
      if (m_bCancelled != 0) {
        Log("CDefUtils::IsAuthenticDefsInternal(): returning %s due to cancel request\n", "DU_E_GLOBAL_CANCELED");
        return DU_E_GLOBAL_CANCELED;
      }
      Log("CDefUtils::IsAuthenticDefsInternal(): returning %s trusted and DU_S_OK.\n", "not ");
      return DU_S_OK;
    }
  }
  *pbTrusted = true;
  // Moving the pointer leaves the verifier object where it is; only its ownership passes to the
  // caller.
  if (guards != nullptr) *guards = std::move(held);
  Log("CDefUtils::IsAuthenticDefsInternal(): returning %s trusted and DU_S_OK.\n", "is");
  return DU_S_OK;
}

// Runs the check with signature verification switched off and keeps the full result in
// m_LastResult. True means only that the check ran without an error; the verdict is in *pbTrusted.
bool CDefUtils::IsAuthenticDefs(const char* dir, bool* pbTrusted, uint32_t platform) {
  m_LastResult = IsAuthenticDefsInternal(dir, pbTrusted, platform, false);
  return m_LastResult < 32;
}

// Differs from IsAuthenticDefs() only in switching signature verification on, and its return value
// has the same meaning.
bool CDefUtils::CheckDefsAuthenticity(const char* dir, bool* pbTrusted, uint32_t platform) {
  m_LastResult = IsAuthenticDefsInternal(dir, pbTrusted, platform, true);
  return m_LastResult < 32;
}
