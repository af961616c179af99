// Installing definition sets: a set from a directory (the store's
// "incoming" directory, an update's temporary directory) becomes a dated
// directory of the store, its update callbacks run, "definfo.dat" names it
// the newest set and the trigger file tells the watchers. Also the way back
// to the last good set when the newest fails its authenticity check.
//
// The incoming directory and the store are writable by the group "avdefs":
// a set is checked again once copied into the directory root made for it,
// and only that checked copy becomes the newest set.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/files/toolcli.h"
#include "definitions/defutils.h"
#include "definitions/compat/profile.h"
#include "definitions/storefs.h"
#include "definitions/profilenames.h"

namespace {

using defstore::TrimBlanks;
using defstore::LastComponent;
using defstore::ModeOf;

using defnames::kDefDates;
using defnames::kKeyMissing;
constexpr char kFilesSection[] = "Files";
constexpr char kCleanupSection[] = "Cleanup Files";
using defnames::kCommonHubSection;
constexpr int kUniqueNameTries = 49;
// The remainder runs from 0 to 4094, so the suffix has at most three hex digits.
constexpr unsigned long kUniqueNumberLimit = 4095;
constexpr size_t kRevertListSize = 10000;


// lstat looks at the entry itself, so a link to a directory is answered with false.
bool IsRealDirectory(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- Copying -------------------------------------------------------------------

bool CDefUtils::CopyAllDefs(const char* src, const char* dst) {
  Log("CDefUtils::CopyAllDefs(%s, %s) - start\n", src != nullptr ? src : "<null>", dst != nullptr ? dst : "<null>");
  if (src == nullptr || dst == nullptr) return false;
  // The record takes the destination to the callback and brings allCopied back. Both it and the
  // walk's own result must be good, since a walk can finish although a file was not copied.
  CopyFilesRecord record;
  DuStrCopy(record.destination, dst, sizeof record.destination);
  record.overwrite = true;
  bool walked = ProcessAllDefFiles(&CDefUtils::CopyFilesCallback, src, &record, false);
  return walked && record.allCopied;
}

bool CDefUtils::CopyDefs(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) {
    m_LastResult = DU_E_INVALID_PARAMETER;
    return false;
  }
  CopyFilesRecord record;
  DuStrCopy(record.destination, dst, sizeof record.destination);
  // Unlike CopyAllDefs this asks the callback not to overwrite, and it returns the walk's result
  // without looking at allCopied.
  record.overwrite = false;
  bool walked = ProcessAllDefFiles(&CDefUtils::CopyFilesCallback, src, &record, true);
  if (!walked && m_bCancelled != 0) m_LastResult = DU_E_GLOBAL_CANCELED;
  return walked;
}

DuResult CDefUtils::CopyPlatformDefs(const char* src, const char* dst, uint32_t platform) {
  if (src == nullptr || dst == nullptr) return m_LastResult = DU_E_INVALID_PARAMETER;
  // Platform 0 means the one GetPlatformId reports.
  if (platform == 0) GetPlatformId(true, &platform);
  const char* sections[5];
  int count = 0;
  // The common section takes the first of the five places, which leaves four for the platform's
  // own sections.
  sections[count++] = kCommonHubSection;
  DuResult listed = AddBinaryHubSections(sections, &count, 5, platform);
  if (listed != DU_S_OK) return m_LastResult = listed;
  DuResult result = DU_S_OK;
  for (int i = 0; i < count; ++i) {
    // Each section gets a new record, so allCopied speaks for that section alone.
    CopyFilesRecord record;
    DuStrCopy(record.destination, dst, sizeof record.destination);
    record.overwrite = true;
    result = ProcessCatalogFiles(&CDefUtils::CopyFilesCallback, src, sections[i], &record);
    // Tested before the walk's result, so DU_E_FILES_SKIPPED wins when both report a problem.
    // Sections copied earlier stay in dst.
    if (!record.allCopied) return m_LastResult = DU_E_FILES_SKIPPED;
    if (result >= 32) return m_LastResult = result;
  }
  return m_LastResult = result;
}

void CDefUtils::DeleteCleanupFiles(const char* dir) {
  if (dir == nullptr) return;
  ProcessCatalogFiles(&CDefUtils::DeleteFilesCallback, dir, kCleanupSection, nullptr);
}

bool CDefUtils::ChangePermissionAllDefs(const char* dir) {
  return dir != nullptr && ProcessAllDefFiles(&CDefUtils::ChangeUnixPermissionsCallback, dir, nullptr, false);
}

// ---- Deciding on a directory --------------------------------------------------------

bool CDefUtils::AllDefsArePresent(const char* dir) {
  // Result codes from 32 up are failures throughout this code; a lower one means that the walk met
  // no missing file.
  return dir != nullptr && ProcessCatalogFiles(&CDefUtils::FileExistsCallback, dir, kFilesSection, nullptr) < 32;
}

bool CDefUtils::DefsAreNewer(const char* dirA, const char* dirB, int selectorA, int selectorB) {
  uint16_t ya = 0, ma = 0, da = 0, yb = 0, mb = 0, db = 0;
  uint32_t ra = 0, rb = 0;
  // A directory whose date cannot be read is not newer than anything, so dirA is tested first. If
  // just dirB has no readable date, dirA counts as newer.
  if (dirA == nullptr || GetDefDate(dirA, &ya, &ma, &da, &ra, selectorA != 0) != DU_S_OK) return false;
  if (dirB == nullptr || GetDefDate(dirB, &yb, &mb, &db, &rb, selectorB != 0) != DU_S_OK) return true;
  auto tuple = [](uint16_t y, uint16_t m, uint16_t d, uint32_t r) {
    // Packs the date above the 32 bits of the revision, so one comparison orders by year, month,
    // day and then revision. 2024-05-17 revision 3 is newer than 2024-05-16 revision 40, and equal
    // sets are not newer.
    return (static_cast<uint64_t>(y) << 48) | (static_cast<uint64_t>(m) << 40) | (static_cast<uint64_t>(d) << 32) | r;
  };
  return tuple(ya, ma, da, ra) > tuple(yb, mb, db, rb);
}

DuResult CDefUtils::DefsInDirAreNewest(const char* dir, bool* pbNewer) {
  char newest[kDuPathSize];
  DuResult result = GetNewestDefsInternal(newest, sizeof newest, DefsDir(), true);
  // With no newest set to compare with, any set is welcome, so the failure becomes DU_S_OK and a
  // first installation can go ahead.
  if (result >= 32) {
    Log("CDefUtils::DefsInDirAreNewest() - GetNewestDefsInternal() failed. Assume %s contains the latest.\n", dir);
    *pbNewer = true;
    return DU_S_OK;
  }
  *pbNewer = DefsAreNewer(dir, newest, 0, 0);
  return result;
}

DuResult CDefUtils::WillIntegrateDirInternal(const char* dir, bool* pbWillIntegrate, bool bAuthenticate) {
  if (dir == nullptr || *dir == '\0' || pbWillIntegrate == nullptr) return DU_E_INVALID_PARAMETER;
  bool authentic = true;
  if (bAuthenticate) {
    bool trusted = false;
    // Both parts are needed: the check can run without error and still find the set untrusted. The
    // answer is held back until the age and the files have been looked at, so a missing file is
    // reported as such even for an untrusted set.
    authentic = IsAuthenticDefsInternal(dir, &trusted, m_nPlatform, true) < 32 && trusted;
  }
  bool newer = false;
  DuResult r = DefsInDirAreNewest(dir, &newer);
  if (r >= 32) return r;
  // A set that is not newer is a normal answer, not an error: the flag is false and the code stays
  // below 32.
  if (!newer) {
    *pbWillIntegrate = false;
    return r;
  }
  if (!AllDefsArePresent(dir)) {
    *pbWillIntegrate = false;
    return DU_E_MISSING_FILES;
  }
  // Here too the refusal is in the flag alone, so a caller must read it and not just the result.
  if (!authentic) {
    *pbWillIntegrate = false;
    return r;
  }
  *pbWillIntegrate = true;
  uint64_t minimum = 0;
  uint32_t generation = 0;
  // A minimum of 0 means no limit. The generation test follows only when this one has not refused
  // the set, and neither changes the returned code.
  if (GetMinimumSequenceNumber(&minimum) && minimum != 0 && !DefsAreAboveMinimumSequenceNumber(dir, minimum)) {
    *pbWillIntegrate = false;
    Log("CDefUtils::WillIntegrateDirInternal() - %s\n", GetResultString(DU_E_DEFS_BELOW_MIN_SEQ_NUMBER));
  } else if (GetRequiredGenerationId(&generation) && generation != 0 &&
             !DefsCompatibleWithGenerationIdList(dir, generation)) {
    *pbWillIntegrate = false;
    Log("CDefUtils::WillIntegrateDirInternal() - %s\n", GetResultString(DU_E_DEFS_GENERATIONID_NOT_COMPATIBLE));
  }
  return r;
}

bool CDefUtils::WillIntegrateDir(const char* dir, bool* pbWillIntegrate) {
  // True means that a decision was reached; whether the set would be integrated is in the flag.
  m_LastResult = WillIntegrateDirInternal(dir, pbWillIntegrate, m_bAuthenticate);
  return m_LastResult < 32;
}

// ---- Names --------------------------------------------------------------------------

bool CDefUtils::CreateDefDirName(const char* dir, char* name, int size, int selector) {
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  if (dir == nullptr || name == nullptr || GetDefDate(dir, &year, &month, &day, &revision, selector != 0) != DU_S_OK)
    return false;
  // The parts are padded to a fixed width, as in 20240517.003, so that names sort by date when
  // compared as text. RevertToLastGoodDefs relies on this.
  snprintf(name, static_cast<size_t>(size), "%04d%02d%02d.%03ld", year, month, day, static_cast<long>(revision));
  return true;
}

// name is the full path of the taken directory, and unique must hold kDuPathSize bytes. On success
// the directory already exists and belongs to the caller, who has to remove it if the installation
// fails.
bool CDefUtils::CreateUniqueDefDirName(const char* name, char* unique) {
  if (unique == nullptr || name == nullptr) return false;
  // The number need not be hard to guess, since mkdir settles who gets the name. Time and process
  // id just make it unlikely that two runs try the same sequence.
  std::minstd_rand generator(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  const mode_t mode = ModeOf(m_pszDefsDir, 0775);
  for (int i = 0; i < kUniqueNameTries; ++i) {
    char candidate[kDuPathSize];
    int n = snprintf(candidate, sizeof candidate, "%s_%lx", name,
                     static_cast<unsigned long>(generator() % kUniqueNumberLimit));
    if (n < 0 || n >= static_cast<int>(sizeof candidate)) return false;
    // Creating the directory is the test: whoever makes it owns the name.
    if (mkdir(candidate, 0700) != 0) {
      // Only a taken name is worth another try; other errors, such as a missing parent, would come
      // back for each candidate.
      if (errno == EEXIST) continue;
      Log("CDefUtils::CreateUniqueDefDirName() - cannot create %s, errno %d\n", candidate, errno);
      return false;
    }
    // The directory starts with mode 0700, closed to the group, and gets the store's mode here. If
    // that fails it is removed, so no half-prepared directory is left.
    if (!ChangeUnixOwner(candidate, mode, true)) {
      rmdir(candidate);
      return false;
    }
    DuStrCopy(unique, candidate, kDuPathSize);
    return true;
  }
  Log("CDefUtils::CreateUniqueDefDirName() - no free name for %s\n", name);
  return false;
}

// ---- Integration ---------------------------------------------------------------------

DuResult CDefUtils::CheckSetForIntegration(const char* dir, bool bKeepGuards) {
  bool trusted = false;
  std::shared_ptr<CGuardFileVerifier> guards;
  DuResult check = IsAuthenticDefsInternal(dir, &trusted, m_nPlatform, true, bKeepGuards ? &guards : nullptr);
  if (check < 32 && trusted) {
    // The verified guards are kept together with the directory they belong to, so they are not
    // taken for those of another set. IntegrateDefs asks for this on its second check, of the
    // installed copy.
    if (bKeepGuards) {
      m_pVerifiedGuards = std::move(guards);
      m_pszVerifiedDir = dir;
    }
    return DU_S_OK;
  }
  if (m_bCancelled != 0) return DU_E_GLOBAL_CANCELED;
  Log("CDefUtils::IntegrateDefs() - refused the definitions set in %s: %s\n", dir,
      check < 32 ? "a file is not covered by a signed guard file with a matching digest"
                 : GetResultString(check));
  return DU_E_AUTH;
}

DuResult CDefUtils::IntegrateDefs(const char* src, int selector, bool bMove, bool bAlwaysCreateUniqueDefsDir,
                                  CProgress* progress) {
  Log("CDefUtils::IntegrateDefs(%s, %d, %s, %s) - start\n", src != nullptr ? src : "<null>", selector,
      bMove ? "move" : "copy", bAlwaysCreateUniqueDefsDir ? "unique" : "not unique");
  if (src == nullptr || *src == '\0') return DU_E_INVALID_PARAMETER;
  if (m_pszDefsDir.empty()) return DU_E_MISSING_DEF_BASE_DIR;
  // Guards kept by an earlier integration must not be taken for those of this set.
  m_pVerifiedGuards.reset();
  m_pszVerifiedDir.clear();
  // Read once, so that the check of the source, the choice of directory and the check of the copy
  // follow the same setting.
  const bool authenticate = m_bAuthenticate;
  if (authenticate) {
    // Done before anything is created, so a refused source leaves the store as it was.
    DuResult checked = CheckSetForIntegration(src, false);
    if (checked != DU_S_OK) return checked;
  }
  char name[64];
  if (!CreateDefDirName(src, name, sizeof name, selector)) return DU_E_GENERAL;
  std::string dest = m_pszDefsDir + "/" + name;
  // created decides whether a failure deletes dest. made says that CreateUniqueDefDirName has
  // already made the directory, so it needs neither a rename nor CreateFullPath.
  bool created = false;
  bool made = false;
  bool isNew = !PathExists(dest.c_str());
  // A checked set never overwrites the files of a set already in the store:
  // it gets a directory of its own as with the unique flag.
  if (!isNew && (bAlwaysCreateUniqueDefsDir || authenticate)) {
    char unique[kDuPathSize];
    if (!CreateUniqueDefDirName(dest.c_str(), unique)) return DU_E_FAILED_TO_CREATE_UNIQUE_DEFSFOLDER_NAME;
    dest = unique;
    isNew = true;
    made = true;
  }
  DuResult result = DU_S_OK;
  m_bInstalledDefsDirSet = false;
  m_pszInstalledDefsDir.clear();
  if (bMove && isNew) {
    // A directory made under a unique name is filled by copying, without trying the rename.
    bool moved = !made && m_objDuTx.DuMoveFile(src, dest.c_str());
    m_pszInstalledDefsDir = dest;
    m_bInstalledDefsDirSet = true;
    // Set before the copy, so a copy that breaks off halfway is removed at the end. It is taken
    // back below when the directory itself could not be made.
    created = true;
    if (moved) {
      // A rename keeps the owner and mode the files had at the source, so both are brought in line
      // with the store here.
      ChangeUnixOwner(dest.c_str(), ModeOf(m_pszDefsDir, 0775), true);
      ChangePermissionAllDefs(dest.c_str());
    } else {
      Log("CDefUtils::IntegrateDefs - Try copying defs from - %s - to - %s - since move failed\n", src,
          dest.c_str());
      if (!made && !CreateFullPath(dest.c_str(), true, true)) {
        created = false;
        result = DU_E_GENERAL;
      } else if (!CopyAllDefs(src, dest.c_str())) {
        result = DU_E_FILE_COPY;
      }
    }
    if (result == DU_S_OK) DeleteCleanupFiles(dest.c_str());
  } else {
    // Without authentication or the unique flag dest may be a set already in the store. It is then
    // overwritten in place, created stays false, and a failure leaves the directory standing.
    if (isNew) {
      if (!made && !CreateFullPath(dest.c_str(), true, true)) return DU_E_GENERAL;
      created = true;
    }
    m_pszInstalledDefsDir = dest;
    m_bInstalledDefsDirSet = true;
    if (!CopyAllDefs(src, dest.c_str()))
      result = DU_E_FILE_COPY;
    else if (created)
      DeleteCleanupFiles(dest.c_str());
  }
  // What counts is the copy in the directory made here: the source may have
  // changed since it was checked.
  if (result == DU_S_OK && authenticate) result = CheckSetForIntegration(dest.c_str(), true);
  if (result == DU_S_OK) result = DoDeferredIntegrateDefs(dest.c_str(), created, progress);
  // For example, if 20240517.003 was taken and copying into 20240517.003_a3f fails, just the
  // latter is deleted.
  if (result >= 32 && created) {
    Log("CDefUtils::IntegrateDefs() - failed with %s, newly created definitions dir %s will be deleted.\n",
        GetResultString(result), dest.c_str());
    DeleteDefsAndDirectory(dest.c_str(), false);
  }
  return result;
}

DuResult CDefUtils::DoDeferredIntegrateDefs(const char* dest, bool bCreated, CProgress* /*progress*/) {
  // The callbacks run before definfo.dat is changed, so a failure in them leaves the previous set
  // as the newest. A cancellation keeps its own code; other failures become
  // DU_E_CATALOG_CALLBACK_ABORT, which ProcessIncomingDir handles apart from the rest.
  DuResult callbacks = CallUpdateExCallbacks(dest, bCreated);
  if (callbacks >= 32)
    return callbacks == DU_E_CATALOG_CALLBACK_CANCELLED ? callbacks : DU_E_CATALOG_CALLBACK_ABORT;
  if (CallPostUpdateCallbacks() >= 32) return DU_E_CATALOG_CALLBACK_ABORT;
  if (!UpdateNewestDefs(dest, true)) return DU_E_DEFINFO_UPDATE;
  // Comes last, when definfo.dat already names the new set.
  CleanupUnusedDefSets();
  return DU_S_OK;
}

bool CDefUtils::UpdateNewestDefs(const char* newDir, bool bReleaseLastDefs) {
  if (newDir == nullptr || m_pszDefsDir.empty()) return false;
  const mode_t mode = ModeOf(m_pszDefsDir, 0775);
  const std::string definfo = DefInfoPath();
  struct stat st;
  // Noted before the write below, which may create the file: a new definfo.dat still needs the
  // store's owner and mode.
  const bool existed = lstat(definfo.c_str(), &st) == 0;
  const std::string name = TrimBlanks(LastComponent(newDir));
  // The name is written to definfo.dat and later joined to the store's path, so anything but a set
  // name is refused before a write.
  if (!defstore::IsSetDirName(name)) {
    Log("CDefUtils::UpdateNewestDefs() - \"%s\" is not a definitions set name\n", name.c_str());
    return false;
  }
  // Has to be read before the next line replaces it.
  const std::string old = ReadDefInfoKey("CurDefs");
  const bool written = defcompat::WritePrivateProfileString(kDefDates, "CurDefs", name.c_str(), definfo.c_str()) == 1;
  if (old != kKeyMissing) {
    std::string previous = TrimBlanks(old);
    if (!previous.empty()) RemoveUnusedDirectory((m_pszDefsDir + "/" + previous).c_str());
  }
  if (bReleaseLastDefs) {
    std::string last = TrimBlanks(ReadDefInfoKey("LastDefs"));
    // The set being installed must not be deleted as the last one, and the name from the file goes
    // into a path to delete, so it has to be a set name.
    if (last != kKeyMissing && !last.empty() && last != name && defstore::IsSetDirName(last)) {
      const std::string usage = UsagePath();
      char* lines = nullptr;
      DuResult read = ReadCatalogSection(usage.c_str(), last.c_str(), &lines);
      free(lines);
      // Only an empty or absent section shows that nobody uses the set. Any other failure leaves
      // the set and its entries alone.
      if (read == DU_E_EMPTY_SECTION) {
        // A null key removes the whole section; the null value further down removes just the
        // LastDefs key.
        defcompat::WritePrivateProfileString(last.c_str(), nullptr, nullptr, usage.c_str());
        Log("CDefUtils::UpdateNewestDefs - either the section %s was found with no appIds registered, or it didn't "
            "exist in usage.dat.\n",
            last.c_str());
        DeleteDefsAndDirectory((m_pszDefsDir + "/" + last).c_str(), false);
        defcompat::WritePrivateProfileString(kDefDates, "LastDefs", nullptr, definfo.c_str());
      } else if (read != DU_S_OK) {
        Log("CDefUtils::UpdateNewestDefs - reading the section %s of usage.dat failed with %s\n", last.c_str(),
            GetResultString(read));
      }
    }
  }
  if (!existed && lstat(definfo.c_str(), &st) == 0) {
    if (!ChangeUnixOwner(definfo.c_str(), mode, false)) return false;
  } else if (existed && !written) {
    return false;
  }
  // From here on the new set is recorded, so trouble with the trigger is logged and the result
  // stays true.
  if (m_pszNewDefsNotifyDir.empty() && SetNewDefsNotifyDir() != DU_S_OK) {
    Log("CDefUtils::UpdateNewestDefs() - the newdefs-trigger directory is not known\n");
    return true;
  }
  const std::string trigger = m_pszNewDefsNotifyDir + "/trigger.dat";
  // CREATE_ALWAYS makes the file or empties an existing one, which touches it without writing
  // content.
  defcompat::HANDLE file = defcompat::CreateFile(trigger.c_str(), defcompat::GENERIC_WRITE, 0x30, nullptr,
                                                 defcompat::CREATE_ALWAYS, 0, nullptr);
  if (file == defcompat::INVALID_HANDLE_VALUE)
    Log("CDefUtils::UpdateNewestDefs() - failure while touching newdefs-trigger file\n");
  else
    defcompat::CloseHandle(file);
  return true;
}

// ---- Back to the last good set ------------------------------------------------------------

bool CDefUtils::RevertToLastGoodDefs() {
  // Without authentication no set can have failed the check, so there is nothing to go back from
  // and the call succeeds at once.
  if (!m_bAuthenticate) return true;
  if (m_pszDefsDir.empty() || !PathExists(m_pszDefsDir.c_str())) return false;
  const std::string current = ReadDefInfoKey("CurDefs");
  if (current == kKeyMissing) {
    Log("CDefUtils::RevertToLastGoodDefs() - CurDefs key is missing in %s\n", DefInfoPath().c_str());
    return false;
  }
  const std::string usage = UsagePath();
  std::vector<char> list(kRevertListSize, '\0');
  // Candidates are the sets with a section in usage.dat; a directory without one is not
  // considered.
  defcompat::DWORD n = defcompat::GetPrivateProfileSectionNames(list.data(), kRevertListSize, usage.c_str());
  if (n == 0) {
    Log("CDefUtils::RevertToLastGoodDefs() - no registered sets in %s\n", usage.c_str());
    return false;
  }
  std::vector<std::string> names;
  // The list is a run of terminated names closed by an empty one; the bound on n stops the walk at
  // the end of what was returned.
  for (const char* p = list.data(); *p != '\0' && p < list.data() + n; p += strlen(p) + 1) names.emplace_back(p);
  std::sort(names.begin(), names.end());
  const std::string currentName = TrimBlanks(current);
  std::string winner;
  // Goes from the highest name down and stops at the first authentic set, so the newest good one
  // wins and older ones are not checked. With 20240517.003 current, 20240516.040 is tried before
  // 20240515.001.
  for (auto it = names.rbegin(); it != names.rend() && winner.empty(); ++it) {
    std::string name = TrimBlanks(*it);
    // The current set is the one to get away from. Names that are not set names are passed over,
    // since UpdateNewestDefs would refuse them anyway.
    if (name == currentName || !defstore::IsSetDirName(name)) continue;
    std::string dir = m_pszDefsDir + "/" + name;
    if (!IsRealDirectory(dir.c_str())) continue;
    bool trusted = false;
    if (IsAuthenticDefsInternal(dir.c_str(), &trusted, m_nPlatform, true) < 32 && trusted) winner = dir;
  }
  if (winner.empty()) {
    Log("CDefUtils::RevertToLastGoodDefs() - no authentic set to return to\n");
    return false;
  }
  Log("CDefUtils::RevertToLastGoodDefs() - returning to %s\n", winner.c_str());
  // Passing false keeps the set under LastDefs and its usage entries out of this change.
  bool updated = UpdateNewestDefs(winner.c_str(), false);
  if (!currentName.empty()) RemoveUnusedDirectory((m_pszDefsDir + "/" + currentName).c_str());
  return updated;
}

bool CDefUtils::RevertDefs() { return RevertToLastGoodDefs(); }

// ---- The incoming directory ----------------------------------------------------------------

void CDefUtils::OnIncomingSetRefused(const std::string& /*refused*/, const std::string& /*newest*/) {}

// Anyone who may write into incoming could otherwise roll the store back to
// a set older than the one in use (a correctly signed set without the newest
// signatures, say): a set is integrated from there only when it is newer,
// by date and revision, than the newest set, as an update's set is. The
// newest set is looked up without looking into incoming again.
bool CDefUtils::RefuseOlderIncomingSet(const char* incoming) {
  uint16_t y = 0, m = 0, d = 0;
  uint32_t r = 0;
  // A set whose date cannot be read is left to the integration, which
  // fails on it as before.
  if (GetDefDate(incoming, &y, &m, &d, &r, false) != DU_S_OK) return false;
  char newest[kDuPathSize] = "";
  // With no newest set there is nothing to roll back, so the incoming one is let through.
  if (GetNewestDefsInternal(newest, sizeof newest, DefsDir(), false) >= 32) return false;
  // Equal date and revision count as not newer, so dropping the same set in again is refused too.
  if (DefsAreNewer(incoming, newest, 0, 0)) return false;
  uint16_t ny = 0, nm = 0, nd = 0;
  uint32_t nr = 0;
  // Needed just for the texts of the log and the notification; the decision has been made.
  GetDefDate(newest, &ny, &nm, &nd, &nr, false);
  const std::string refused = kor::cli::DefinitionsSetText(y, m, d, r);
  const std::string current = kor::cli::DefinitionsSetText(ny, nm, nd, nr);
  Log("CDefUtils::ProcessIncomingDir() - the set %s in %s is not newer than the newest set %s in %s; refused\n",
      refused.c_str(), incoming, current.c_str(), newest);
  // The files are removed, or the same set would be refused again on each call.
  DeleteAllDefs(incoming, true);
  OnIncomingSetRefused(refused, current);
  return true;
}

DuResult CDefUtils::ProcessIncomingDir() {
  char incoming[kDuPathSize] = "";
  GetIncomingDir(incoming, sizeof incoming);
  if (incoming[0] == '\0' || !PathExists(incoming) || DirIsEmpty(incoming)) return DU_S_OK;
  // The directory itself is walked and emptied by root: never through a link.
  if (!IsRealDirectory(incoming)) {
    Log("CDefUtils::ProcessIncomingDir() - %s is not a directory; ignored\n", incoming);
    return DU_S_OK;
  }
  // Taken before the content is judged, so the checks and the deletion work under one lock. No
  // branch below returns early, because all of them must reach UnLockIncomingDir.
  if (!LockIncomingDir()) return DU_S_INCOMING_LOCK_FAILED;
  DuResult result = DU_S_OK;
  uint32_t generation = 0;
  // The files may still be arriving, so they stay and the result is DU_S_OK; a later call looks
  // again.
  if (!AllDefsArePresent(incoming)) {
    Log("CDefUtils::ProcessIncomingDir() - not every file of the set is in %s yet\n", incoming);
  } else if (GetRequiredGenerationId(&generation) && generation != 0 &&
             !DefsCompatibleWithGenerationIdList(incoming, generation)) {
    Log("CDefUtils::ProcessIncomingDir() - RequiredGenerationId check returned false, no need to integrate\n");
  } else if (RefuseOlderIncomingSet(incoming)) {
    // Refused and removed; the newest set stays as it was.
  } else {
    // Copies and does not move, so the incoming directory stays in place and its files are removed
    // separately below.
    DuResult integrated = IntegrateDefs(incoming, 0, false, false, nullptr);
    bool remove = true;
    // A set that fails the check is removed and reported through a code of its own, so the caller
    // can tell it from a run with nothing to do.
    if (integrated == DU_E_AUTH) {
      result = DU_S_INCOMING_AUTH_FAILED;
    } else if (integrated == DU_E_CATALOG_CALLBACK_ABORT) {
      result = DU_E_CATALOG_CALLBACK_ABORT;
    } else if (integrated >= 32) {
      // Nothing says the set is bad: a full disk or a failed copy may pass,
      // so the files stay for the next attempt.
      Log("CDefUtils::ProcessIncomingDir() - integration failed with %s; the files stay in %s\n",
          GetResultString(integrated), incoming);
      remove = false;
    }
    // Reached with remove still true after success, a failed authenticity check or an aborted
    // callback.
    if (remove) DeleteAllDefs(incoming, true);
  }
  UnLockIncomingDir();
  return result;
}
