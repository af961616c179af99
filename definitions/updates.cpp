// Update flows: a pre-step hands the caller empty temporary directories of
// the store, the caller fills them (a full set, or micro-definition deltas),
// and the matching post-step turns what arrived into a new set and removes
// the temporary directories, whatever happened.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "definitions/compat/profile.h"
#include "definitions/compat/winemul.h"
#include "definitions/defutils.h"
#include "definitions/patchlib.h"
#include "definitions/storefs.h"
#include "definitions/profilenames.h"

namespace {

// An upper bound on names tried in one call. A name already taken uses up a try; every other mkdir
// error ends the search at once, since another name would not help.
constexpr int kTempDirTries = 50;
using defnames::kCommonHubSection;
constexpr char kLinuxHubSection[] = "Binary Hub Files - Linux";
constexpr char kTextHubSection[] = "Text Hub Files";
constexpr char kPatchLibrary[] = "libmendkit.so";
constexpr char kBinaryChannelError[] = "MicroDefsB.Error";

// Accepts a null buffer or a zero size, so the pre-steps can clear optional outputs, such as the
// second directory, without testing each one first.
void ClearBuffer(char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
}

}  // namespace

// ---- Temporary update directories ----------------------------------------------------

bool CDefUtils::GetTempUpdateDir(char* dir, int size) {
  if (dir == nullptr || size < 1) return false;
  // Emptied before the first step that can fail after the argument check, so an empty string
  // afterwards means that no directory was handed out. The micro-definitions post-step relies on
  // this when it decides which directories to delete.
  dir[0] = '\0';
  if (m_pszDefsDir.empty()) return false;
  // Time, process id and object address are mixed so that two processes, or two objects in one
  // process, starting in the same second are unlikely to walk the same sequence of names.
  // Uniqueness itself does not depend on the seed: mkdir decides it.
  std::minstd_rand generator(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()) ^
                             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
  const mode_t mode = defstore::ModeOf(m_pszDefsDir, 0770);
  for (int i = 0; i < kTempDirTries; ++i) {
    char path[kDuPathSize];
    int n = snprintf(path, sizeof path, "%s/tmp%lx", m_pszDefsDir.c_str(), static_cast<unsigned long>(generator()));
    // The path must fit both the local buffer and the caller's, and this is settled before mkdir
    // so that no directory is made whose name would be cut short in the copy. snprintf's count
    // leaves out the terminator, hence >=: "/a/defs/tmp1f" has 13 characters and needs a size of
    // at least 14.
    if (n < 0 || n >= static_cast<int>(sizeof path) || n >= size) return false;
    // Creating the directory is the existence test: no window between the
    // two in which another process could take the name.
    if (mkdir(path, 0700) != 0) {
      if (errno == EEXIST) {
        Log("CDefUtils::GetTempUpdateDir(): %s already exists, trying next random name.\n", path);
        continue;
      }
      Log("CDefUtils::GetTempUpdateDir(): cannot create %s, errno %d\n", path, errno);
      return false;
    }
    // The directory starts as 0700 and gets the mode derived from the store directory here. If
    // that fails it is still empty, so a plain rmdir takes it away and the caller sees a failure
    // with an empty name.
    if (!ChangeUnixOwner(path, mode, true)) {
      rmdir(path);
      return false;
    }
    DuStrCopy(dir, path, size);
    return true;
  }
  return false;
}

// ---- Hub files ---------------------------------------------------------------------------

namespace {

// The platform's first binary hub section; Linux when no platform was set.
const char* HubPlatformSection(CDefUtils& utils, uint32_t platform) {
  // Platform 0 bypasses the lookup. Otherwise up to three sections are asked for and the first is
  // used; nullptr means the lookup failed or found none, and callers must test for it before
  // reading the catalog.
  if (platform == 0) return kLinuxHubSection;
  const char* list[3] = {};
  int count = 0;
  if (utils.AddBinaryHubSections(list, &count, 3, platform) != DU_S_OK || count == 0) return nullptr;
  return list[0];
}

}  // namespace

// Kind 1 checks the text section alone; every other kind needs both the platform section and the
// common section to pass. A result below 32 counts as all files present, and the && skips the
// common section once the platform section has failed.
bool CDefUtils::AllHubFilesArePresent(const char* dir, int kind) {
  char hub[kDuPathSize] = "";
  if (dir == nullptr || m_pszDefsDir.empty()) return false;
  GetHubDirectory(hub, sizeof hub, false);
  if (kind == 1) return ProcessCatalogFiles(&CDefUtils::FileExistsCallback, dir, kTextHubSection, nullptr) < 32;
  const char* platform = HubPlatformSection(*this, m_nPlatform);
  if (platform == nullptr) return false;
  return ProcessCatalogFiles(&CDefUtils::FileExistsCallback, dir, platform, nullptr, hub) < 32 &&
         ProcessCatalogFiles(&CDefUtils::FileExistsCallback, dir, kCommonHubSection, nullptr, hub) < 32;
}

bool CDefUtils::IsHubDefSet(const char* dir) {
  if (dir == nullptr) return false;
  char catalog[kDuPathSize];
  DuStrCopy(catalog, dir, sizeof catalog);
  DuAppendFileName(catalog, "catalog.dat", sizeof catalog);
  char value[64] = "";
  // The default text "KeyMissing" can never equal "1", so a set without the key is treated as an
  // ordinary set. The comparison is on the exact text: "1" qualifies, "01" or "yes" does not.
  defcompat::GetPrivateProfileString("verInfo", "HubDef", "KeyMissing", value, sizeof value, catalog);
  return strcmp(value, "1") == 0;
}

// Copies the set's platform files and then its common files into the binary hub, overwriting what
// is there, and after that the text files into the text hub. SetMicroDefLastUpdateValue takes the
// outcome first and, second, whether it concerns the text hub; the next micro-definitions pre-step
// reads the binary record to decide whether the hub can be patched.
DuResult CDefUtils::InstallMicroDefHubFiles(const char* set) {
  char hub[kDuPathSize] = "";
  if (set == nullptr || m_pszDefsDir.empty()) return DU_E_GENERAL;
  GetHubDirectory(hub, sizeof hub, false);
  const char* platform = HubPlatformSection(*this, m_nPlatform);
  if (platform == nullptr) return DU_E_GENERAL;
  CopyFilesRecord record;
  DuStrCopy(record.destination, hub, sizeof record.destination);
  record.overwrite = true;
  DuResult result = ProcessCatalogFiles(&CDefUtils::CopyFilesCallback, set, platform, &record);
  if (result >= 32) return result;
  result = ProcessCatalogFiles(&CDefUtils::CopyFilesCallback, set, kCommonHubSection, &record);
  if (result >= 32) {
    SetMicroDefLastUpdateValue(false, false);
    return result;
  }
  bool textCopied = false;
  // The text hub is handled only when the object has no definitions type, the same condition under
  // which PreDefUpdateInternal makes sure that the text hub exists.
  if (!m_bHasDefsType) {
    char text[kDuPathSize] = "";
    if (!GetHubDirectory(text, sizeof text, true)) return DU_E_GENERAL;
    CopyFilesRecord textRecord;
    DuStrCopy(textRecord.destination, text, sizeof textRecord.destination);
    textRecord.overwrite = true;
    result = ProcessCatalogFiles(&CDefUtils::CopyFilesCallback, set, kTextHubSection, &textRecord);
    textCopied = result < 32;
    if (!textCopied) SetMicroDefLastUpdateValue(false, true);
  }
  // The two hubs are recorded separately: reaching this line means both binary sections were
  // copied, so the binary record becomes true even if the text copy failed. The text failure is
  // still what the caller gets as the result.
  SetMicroDefLastUpdateValue(true, false);
  if (textCopied) SetMicroDefLastUpdateValue(true, true);
  return result;
}

// ---- Pre-steps ------------------------------------------------------------------------------

DuResult CDefUtils::PreDefUpdateInternal(char* dir1, int size1, char* dir2, int size2, uint32_t type) {
  // Stored before anything is checked because the post-steps take no type argument: they read this
  // member to decide on releasing the lock, filling the hub and removing a store after a failed
  // first installation.
  m_nUpdateType = type;
  char typeName[32] = "";
  GetUpdateTypeName(type, typeName, sizeof typeName);
  Log("CDefUtils::PreDefUpdateInternal(the update type string is: %s)\n", typeName);
  if (dir1 == nullptr) {
    Log("CDefUtils::PreDefUpdateInternal() - NULL not allowed for 1st dir, returning DU_E_INVALID_PARAMETER\n");
    return DU_E_INVALID_PARAMETER;
  }
  ClearBuffer(dir1, size1);
  ClearBuffer(dir2, size2);
  DuResult result = DU_S_OK;
  bool locked = false;
  if (m_pszDefsDir.empty() || !PathExists(m_pszDefsDir.c_str())) {
    // Three update types may create a missing store; for the others its absence is an error, so
    // that an ordinary update does not bring a store into being.
    if (type == DU_INSTALL || type == DU_TIDEFETCH || type == DU_CHECK_HUBDEF) {
      if (!CreateNewDefsLoc()) result = DU_E_GENERAL;
    } else {
      result = DU_E_MISSING_DEF_BASE_DIR;
    }
  }
  char hub[kDuPathSize];
  // A hub directory that cannot be found is created. The binary hub is needed in every case, the
  // text hub only without a definitions type; failing to create a needed one stops the update
  // before a lock or temporary directory is taken.
  if (result == DU_S_OK && ((!GetHubDirectory(hub, sizeof hub, false) && !CreateHubDirectory(false)) ||
                            (!m_bHasDefsType && !GetHubDirectory(hub, sizeof hub, true) && !CreateHubDirectory(true))))
    result = DU_E_GENERAL;
  // The lock is taken before the incoming directory is processed and temporary directories are
  // made. On success it stays held when this method returns, and the matching post-step releases
  // it, so a successful DU_TIDEFETCH pre-step must be followed by one.
  if (result == DU_S_OK && type == DU_TIDEFETCH) {
    if (!LockTidefetch()) {
      result = DU_E_TF_LOCK_FAILED;
    } else {
      locked = true;
      CleanupObsoleteTempDirs();
    }
  }
  if (result == DU_S_OK) {
    // A failure while processing the incoming directory does not stop this update: a result of 32
    // or above is dropped and the earlier DU_S_OK stands. A success code replaces it and may be
    // what the caller finally sees.
    DuResult incoming = ProcessIncomingDir();
    if (incoming < 32) result = incoming;
  }
  if (result < 32) {
    if (!GetTempUpdateDir(dir1, size1)) {
      result = DU_E_CREATE_TEMP_DIR;
    } else {
      m_pszUpdateDir = dir1;
      // The second directory is optional. If it cannot be made, its buffer is left empty and the
      // update still succeeds, so a caller with direct deltas must check for an empty name before
      // copying into it.
      if (dir2 != nullptr) {
        if (!GetTempUpdateDir(dir2, size2)) {
          ClearBuffer(dir2, size2);
          Log("CDefUtils::PreDefUpdateInternal() - no second temporary directory; continuing without it\n");
        } else {
          m_pszDirectPatchUpdateDir = dir2;
        }
      }
    }
  }
  if (result >= 32) {
    Log("CDefUtils::PreDefUpdateInternal() - failed ... cleaning up.\n");
    for (char* dir : {dir1, dir2}) {
      if (dir != nullptr && *dir != '\0') {
        Log("CDefUtils::PreDefUpdateInternal() - removing %s\n", dir);
        DeleteDefsAndDirectory(dir, false);
        *dir = '\0';
      }
    }
    // With these members empty, a post-step called after a failed pre-step stops at its own check
    // instead of working on an old directory. The lock is released here if this call took it,
    // because the caller has no update left to finish.
    m_pszUpdateDir.clear();
    m_pszDirectPatchUpdateDir.clear();
    if (locked) UnLockTidefetch();
  }
  return result;
}

bool CDefUtils::PreDefUpdate(char* dir, int size, uint32_t type) {
  m_LastResult = PreDefUpdateInternal(dir, size, nullptr, 0, type);
  return m_LastResult < 32;
}

// Prepares the directories through PreDefUpdateInternal, then judges whether the hub can serve as
// the base for deltas. An unusable hub is not a failure: the result stays a success, the
// directories exist and the post-step is still due. The caller learns of it through pbHubIsOk and
// the version text.
DuResult CDefUtils::PreMicroDefUpdateInternal(char* hubDir, int hubSize, char* directDir, int directSize,
                                              char* version, int versionSize, bool* pbHubIsOk, uint32_t type,
                                              bool bCheckAllHubFiles) {
  ClearBuffer(hubDir, hubSize);
  ClearBuffer(version, versionSize);
  ClearBuffer(directDir, directSize);
  if (pbHubIsOk != nullptr) *pbHubIsOk = false;
  DuResult result = PreDefUpdateInternal(hubDir, hubSize, directDir, directSize, type);
  if (result >= 32) return result;
  char hub[kDuPathSize] = "";
  bool hubOk = false;
  if (GetHubDirectory(hub, sizeof hub, false)) {
    if (bCheckAllHubFiles) {
      hubOk = AllHubFilesArePresent(hub, 0);
    } else {
      Log("CDefUtils::PreMicroDefUpdateInternal() - the check to see if all BinHub files are present is disabled\n");
      hubOk = true;
    }
  }
  bool lastOk = false;
  char name[64] = "";
  // All conditions must hold, in this order: the hub check passed, the last binary update was
  // recorded as good, a set name can be formed from the hub, and a channel can be determined from
  // that name. The last call also fills in the version text, so it is the one that produces the
  // caller's answer.
  if (hubOk && GetMicroDefLastUpdateValue(&lastOk, false) && lastOk && CreateDefDirName(hub, name, sizeof name, 0) &&
      DetermineMicroDefChannel(name, "MicroDefsB", version, versionSize)) {
    if (pbHubIsOk != nullptr) *pbHubIsOk = true;
    return result;
  }
  // The error text replaces whatever the version buffer holds, and the record is set to false, so
  // later pre-steps also find the hub unusable until a successful hub installation or
  // micro-definitions update sets it to true again.
  if (version != nullptr && versionSize > 0) DuStrCopy(version, kBinaryChannelError, versionSize);
  SetMicroDefLastUpdateValue(false, false);
  return result;
}

bool CDefUtils::PreMicroDef25Update(char* hubDir, int hubSize, char* directDir, int directSize, char* version,
                                    int versionSize, bool* pbHubIsOk, uint32_t type, bool bCheckAllHubFiles) {
  if (hubDir == nullptr || directDir == nullptr || version == nullptr) {
    m_LastResult = DU_E_INVALID_PARAMETER;
    return false;
  }
  m_LastResult = PreMicroDefUpdateInternal(hubDir, hubSize, directDir, directSize, version, versionSize, pbHubIsOk,
                                           type, bCheckAllHubFiles);
  return m_LastResult < 32;
}

bool CDefUtils::PreMicroDefUpdate(char* hubDir, int hubSize, char* version, int versionSize, bool* pbFlag,
                                  bool* pbHubIsOk, uint32_t type) {
  // Set to true before the arguments are checked, so the caller sees true even when the call
  // fails; the return value tells success. This variant passes no direct-delta directory, which
  // leaves the post-step with hub deltas alone.
  if (pbFlag != nullptr) *pbFlag = true;
  if (hubDir == nullptr || version == nullptr) {
    m_LastResult = DU_E_INVALID_PARAMETER;
    return false;
  }
  m_LastResult =
      PreMicroDefUpdateInternal(hubDir, hubSize, nullptr, 0, version, versionSize, pbHubIsOk, type, true);
  return m_LastResult < 32;
}

// ---- Full post-step ---------------------------------------------------------------------------

bool CDefUtils::PostDefUpdate(bool bAlwaysInstall) { return PostDefUpdate(bAlwaysInstall, false); }

// Decides whether the set in the update directory goes into the store, integrates it, and then
// removes the directory. A set that is turned down is no error: the result is DU_S_OK, whereas an
// installed one gives DU_S_NEW_DEFS_INSTALLED. dutool's Install uses that difference to find out
// why nothing was installed.
bool CDefUtils::PostDefUpdate(bool bAlwaysInstall, bool bAlwaysCreateUniqueDefsDir) {
  DuResult result = DU_S_OK;
  if (m_pszUpdateDir.empty()) {
    Log("CDefUtils::PostDefUpdate() - m_pszUpdateDir is null.\n");
    m_LastResult = DU_E_GENERAL;
    return false;
  }
  const char* dir = m_pszUpdateDir.c_str();
  bool integrate = false;
  // Forcing an installation skips WillIntegrateDirInternal but not the two store limits. Each
  // limit counts only if it can be read and is not zero: a minimum of 0 lets every set through,
  // while a minimum of 500 turns down a set that DefsAreAboveMinimumSequenceNumber does not find
  // above 500.
  if (bAlwaysInstall) {
    uint64_t minimum = 0;
    uint32_t generation = 0;
    if (GetMinimumSequenceNumber(&minimum) && minimum != 0 && !DefsAreAboveMinimumSequenceNumber(dir, minimum)) {
      Log("CDefUtils::PostDefUpdate() - MinimumSequenceNumber check returned false, no need to integrate\n");
    } else if (GetRequiredGenerationId(&generation) && generation != 0 &&
               !DefsCompatibleWithGenerationIdList(dir, generation)) {
      Log("CDefUtils::PostDefUpdate() - RequiredGenerationId check returned false, no need to integrate\n");
    } else {
      integrate = true;
    }
  } else {
    bool will = false;
    result = WillIntegrateDirInternal(dir, &will, false);
    if (result < 32 && !will) {
      Log("CDefUtils::PostDefUpdate() - WillIntegrateDir() said no need to integrate.\n");
      result = DU_S_OK;
    }
    integrate = result < 32 && will;
  }
  m_bHubDefSet = false;
  if (integrate) {
    result = IntegrateDefs(dir, 0, true, bAlwaysCreateUniqueDefsDir, nullptr);
    if (result < 32) {
      result = DU_S_NEW_DEFS_INSTALLED;
      if (const char* installed = InstalledDefsDir()) {
        if (m_nUpdateType == DU_CHECK_HUBDEF && IsHubDefSet(installed)) {
          m_bHubDefSet = true;
          Log("CDefUtils::PostDefUpdate()  %s is a hub definition set.", installed);
        }
        if (m_nUpdateType == DU_INSTALL || m_bHubDefSet) {
          Log("CDefUtils::PostDefUpdate() - %s type, installing files to hub directories\n",
              m_nUpdateType == DU_INSTALL ? " DU_INSTALL" : " DU_CHECK_HUBDEF");
          // The hub copy comes after integration because it reads from the set's final place in
          // the store. Its result is not taken over: the set remains installed and the update a
          // success, with the hub's state kept in its own last-update records.
          InstallMicroDefHubFiles(installed);
        }
      } else {
        Log("CDefUtils::PostDefUpdate() - the path to the def set just installed was not set by IntegrateDefs(), will "
            "not install defs in the BinHub\n");
      }
    }
  }
  DeleteDefsAndDirectory(m_pszUpdateDir.c_str(), false);
  m_pszUpdateDir.clear();
  if (m_nUpdateType == DU_TIDEFETCH) UnLockTidefetch();
  // A failed installation may leave a store that holds nothing. It is removed only if definfo.dat
  // and usage.dat are both absent and the binary hub is missing or empty; one of those files, or a
  // single hub file, is enough to keep an existing store.
  if (result >= 32 && (m_nUpdateType == DU_INSTALL || m_nUpdateType == DU_TIDEFETCH || m_bHubDefSet) &&
      !m_pszDefsDir.empty()) {
    char hub[kDuPathSize] = "";
    bool hubExists = GetHubDirectory(hub, sizeof hub, false);
    if (!PathExists((m_pszDefsDir + "/definfo.dat").c_str()) && !PathExists((m_pszDefsDir + "/usage.dat").c_str()) &&
        (!hubExists || DirIsEmpty(hub))) {
      Log("CDefUtils::PostDefUpdate() - a first installation failed; removing the store\n");
      FullCleanup();
    }
  }
  m_LastResult = result;
  return result < 32;
}

// ---- Micro-definitions post-step -----------------------------------------------------------

bool CDefUtils::PostMicroDef25Update(const char* patchLibrary, void* /*unused*/, CProgress* progress, bool bProcess,
                                     bool bAlwaysCreateUniqueDefsDir) {
  m_LastResult = PostMicroDefUpdateInternal(progress, bProcess, patchLibrary, bAlwaysCreateUniqueDefsDir);
  return m_LastResult < 32;
}

bool CDefUtils::PostMicroDef25Update(const char* patchLibrary, CProgress* progress, bool bProcess) {
  return PostMicroDef25Update(patchLibrary, nullptr, progress, bProcess, false);
}

bool CDefUtils::PostMicroDefUpdate(CProgress* progress, bool bProcess) {
  return PostMicroDef25Update(kPatchLibrary, nullptr, progress, bProcess, false);
}

namespace {

// The interface the library offered (at most one is set) and its release.
struct PatchInterfaces {
  CDoduzEdulication* base = nullptr;
  CDoduzEdulication30* v30 = nullptr;
  CDoduzEdulication31* v31 = nullptr;
  CDoduzEdulication32* v32 = nullptr;
  CDoduzEdulication33* v33 = nullptr;

  bool Any() const { return base || v30 || v31 || v32 || v33; }
  // 1 on success, 0 on failure, as the library reports.
  int Apply(const std::string& patch, const std::string& src, const std::string& dest, const std::string& hubTemp,
            CDoduzEdulicationNotify* sink) {
    if (v33) return v33->ApplyPatch(patch.c_str(), src.c_str(), dest.c_str(), hubTemp.c_str(), sink);
    if (v31) return v31->ApplyPatch(patch.c_str(), src.c_str(), dest.c_str(), hubTemp.c_str(), sink);
    if (v30) return v30->ApplyPatch(patch.c_str(), src.c_str(), dest.c_str(), hubTemp.c_str(), sink);
    // The remaining two interfaces are given writable copies, so a write through those pointers
    // cannot reach the caller's strings. The base interface takes no hub temporary directory.
    std::string p = patch, s = src, d = dest, h = hubTemp;
    if (v32) return v32->ApplyPatch(p.data(), s.data(), d.data(), h.data(), sink);
    return base->ApplyPatch(p.data(), s.data(), d.data(), sink);
  }
  // Three of the five interfaces can report details. For the base and v30 interfaces, or with no
  // interface at all, this returns false and the caller must leave the stored detail as it was.
  bool DetailedResult(eMDRESULT* result) {
    if (v33) return v33->GetDetailedResult(result) != 0;
    if (v32) return v32->GetDetailedResult(result) != 0;
    if (v31) return v31->GetDetailedResult(result) != 0;
    return false;
  }
  void Release() {
    if (base) base->Release();
    if (v30) v30->Release();
    if (v31) v31->Release();
    if (v32) v32->Release();
    if (v33) v33->Release();
    *this = PatchInterfaces();
  }
};

}  // namespace

// Applies the deltas to a base directory, writing into a fresh target, and integrates the target
// if it qualifies. Every path runs on to the cleanup at the end, so new failure cases should set
// result rather than return early. With bProcess false nothing is loaded or applied and just the
// cleanup happens, which is how a caller abandons an update.
DuResult CDefUtils::PostMicroDefUpdateInternal(CProgress* progress, bool bProcess, const char* patchLibrary,
                                               bool bAlwaysCreateUniqueDefsDir) {
  DuResult result = DU_S_OK;
  void* library = nullptr;
  PatchInterfaces patch;
  char target[kDuPathSize] = "";
  char hubTemp[kDuPathSize] = "";
  char hub[kDuPathSize] = "";
  if (m_pszUpdateDir.empty()) {
    Log("CDefUtil::PostMicroDefUpdateInternal() - m_pszUpdateDir is null.\n");
    result = DU_E_GENERAL;
  } else if (m_pszDefsDir.empty() || (GetHubDirectory(hub, sizeof hub, false), hub[0] == '\0')) {
    result = DU_E_GENERAL;
  } else if (bProcess) {
    result = CreateMendkitInstance(patchLibrary, &library, &patch.base, &patch.v30, &patch.v31, &patch.v32,
                                   &patch.v33);
    if (result < 32) {
      bool patched = false;
      bool applied = false;
      // If the first directory is made and the second is not, target keeps its name and is deleted
      // at the end with the rest.
      if (!GetTempUpdateDir(target, sizeof target) || !GetTempUpdateDir(hubTemp, sizeof hubTemp)) {
        // Nowhere to write the patched set: nothing is applied or integrated.
        Log("CDefUtil::PostMicroDefUpdateInternal() - no temporary directory for the patch\n");
        result = DU_E_CREATE_TEMP_DIR;
      } else {
        CDefUtilsProgress adapter(progress);
        // Without a progress object the library gets a null sink instead of an adapter around a
        // null pointer. The adapter lives in this block, which covers both Apply calls.
        CDoduzEdulicationNotify* sink = progress != nullptr ? &adapter : nullptr;
        // Direct deltas take precedence: if that directory holds anything, the hub deltas are not
        // looked at. The base also differs, being the newest set in the store here and the hub
        // directory in the hub case, so without a newest set there is nothing to patch.
        if (!m_pszDirectPatchUpdateDir.empty() && !DirIsEmpty(m_pszDirectPatchUpdateDir.c_str())) {
          Log("CDefUtil::PostMicroDefUpdateInternal() - processing direct deltas in %s\n",
              m_pszDirectPatchUpdateDir.c_str());
          char source[kDuPathSize] = "";
          DuResult newest = GetNewestDefsInternal(source, sizeof source, DefsDir(), false);
          if (newest >= 32) {
            result = newest;
            SetMicroDefLastUpdateValue(false, false);
          } else if (patch.Any()) {
            applied = true;
            patched = patch.Apply(m_pszDirectPatchUpdateDir, source, target, hubTemp, sink) != 0;
            RestoreDirPermissions(source);
            Log("CDefUtil::PostMicroDefUpdateInternal() - ApplyPatch (PatchDir: %s, SrcDir: %s, DestDir: %s, "
                "HubTempDir: %s) %s\n",
                m_pszDirectPatchUpdateDir.c_str(), source, target, hubTemp, patched ? "succeeded" : "failed");
          }
        } else if (DirIsEmpty(m_pszUpdateDir.c_str())) {
          Log("CDefUtil::PostMicroDefUpdateInternal() - no deltas in %s\n", m_pszUpdateDir.c_str());
          // No deltas counts as a successful patch that wrote nothing. The target stays empty, the
          // DirIsEmpty test below keeps it from being integrated, and the update ends as DU_S_OK
          // with nothing installed.
          patched = true;
          applied = true;
        } else if (patch.Any()) {
          Log("CDefUtil::PostMicroDefUpdateInternal() - processing hub deltas in %s\n", m_pszUpdateDir.c_str());
          applied = true;
          patched = patch.Apply(m_pszUpdateDir, hub, target, hubTemp, sink) != 0;
          RestoreDirPermissions(hub);
          Log("CDefUtil::PostMicroDefUpdateInternal() - ApplyPatch (PatchDir: %s, SrcDir: %s, DestDir: %s) %s\n",
              m_pszUpdateDir.c_str(), hub, target, patched ? "succeeded" : "failed");
        }
        if (result < 32 && !applied) {
          // A library whose creator gave no object applied nothing: that is
          // a failed patch, not a successful one.
          Log("CDefUtil::PostMicroDefUpdateInternal() - the patch library gave no patch interface\n");
        }
        if (result < 32 && !patched) {
          eMDRESULT detail = MD_OK;
          // The library's detail is fetched while its object is still alive and stored for
          // GetMicroDefsResult, because the general result says no more than DU_E_APPLY_PATCH.
          if (patch.DetailedResult(&detail)) SetMicroDefsResult(static_cast<uint32_t>(detail));
          result = DU_E_APPLY_PATCH;
          SetMicroDefLastUpdateValue(false, false);
        } else if (result < 32) {
          uint32_t generation = 0;
          // A patched set that is neither newest nor allowed as an older one, or that has the
          // wrong generation, is left out without an error: the result remains DU_S_OK.
          const bool newer = DefsInPatchTargetDirAreNewest(target) || IntegrateOlderMicroDefs();
          const bool compatible = !GetRequiredGenerationId(&generation) || generation == 0 ||
                                  DefsCompatibleWithGenerationIdList(target, generation);
          if (newer && compatible && !DirIsEmpty(target)) {
            DuResult integrated = IntegrateDefs(target, 0, true, bAlwaysCreateUniqueDefsDir, progress);
            result = integrated < 32 ? DU_S_NEW_DEFS_INSTALLED : integrated;
          }
          // The record follows the whole outcome. If integration fails, it becomes false, and the
          // next pre-step then answers with "MicroDefsB.Error" and a false pbHubIsOk even though
          // the patch itself worked.
          SetMicroDefLastUpdateValue(result < 32, false);
        }
      }
    }
  }
  // The objects must be released before FreeLibrary below, since the code behind their Release
  // methods belongs to the library and would be gone once it is unloaded.
  patch.Release();
  if (m_nUpdateType == DU_TIDEFETCH) UnLockTidefetch();
  if (library != nullptr) defcompat::FreeLibrary(library);
  // The delta directories are this update's own: removed whole, marker
  // files or not, so that none outlives the update.
  if (!m_pszUpdateDir.empty()) DeleteDefsAndDirectory(m_pszUpdateDir.c_str(), false);
  if (!m_pszDirectPatchUpdateDir.empty()) DeleteDefsAndDirectory(m_pszDirectPatchUpdateDir.c_str(), false);
  m_pszUpdateDir.clear();
  m_pszDirectPatchUpdateDir.clear();
  if (target[0] != '\0') DeleteDefsAndDirectory(target, false);
  if (hubTemp[0] != '\0') DeleteDefsAndDirectory(hubTemp, false);
  Log("CDefUtil::PostMicroDefUpdateInternal() - returning %s.\n", GetResultString(result));
  return result;
}
