// CDefUtils, the definitions utilities object: knows where definition sets
// live, which set is newest, which set each application uses, and keeps the
// shared definitions store consistent between the processes that use it.
// Each caller makes its own object for one task; an object is never shared
// between threads and starts no threads.
//
// Public operations store a DuResult in m_LastResult and (unless they return
// the code itself) return true exactly when it is below 32. Buffers are a
// pointer and a size in bytes; results are cut to fit and always terminated.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "definitions/dupath.h"
#include "definitions/duresult.h"

class CGuardFileVerifier;
class CDoduzEdulication;
class CDoduzEdulication30;
class CDoduzEdulication31;
class CDoduzEdulication32;
class CDoduzEdulication33;

// Update types of the pre-step (m_nUpdateType).
inline constexpr uint32_t DU_INSTALL = 0;       // installation from a directory; hub files always installed
inline constexpr uint32_t DU_TIDEFETCH = 1;     // the update service: holds "tflock.dat" from pre- to post-step
inline constexpr uint32_t DU_AV_UPDATER = 2;    // another updater
inline constexpr uint32_t DU_OTHER = 3;         // any other caller; the initial value
inline constexpr uint32_t DU_CHECK_HUBDEF = 4;  // as DU_OTHER; hub files installed when the set is a hub set

class CDefUtils {
 public:
  // Receives every formatted log line.
  class CLogCallback {
   public:
    virtual ~CLogCallback() = default;
    virtual void OnLogMessage(const char* line) = 0;
  };

  static constexpr int kMaxLogCallbacks = 5;
  static constexpr const char* kVersion = "4.21.1.5";

  // The configuration file names BaseDir in [Korvalis Shared]; when it does
  // not exist, /etc/Korvalis.conf does. The pointer is kept, not copied.
  explicit CDefUtils(const char* pszConfigFile = nullptr);
  virtual ~CDefUtils();
  CDefUtils(const CDefUtils&) = delete;
  CDefUtils& operator=(const CDefUtils&) = delete;

  // ---- Object, results and log ------------------------------------------
  bool GetVersion(uint32_t version[4]);
  static const char* GetResultString(DuResult code);
  static const wchar_t* GetResultDescription(DuResult code);
  const char* GetLastResultString() const;
  const wchar_t* GetLastResultDescription() const;
  static bool GetResultText(DuResult code, char* buffer, int size);
  bool Cancel();
  bool IsCancelled() const { return m_bCancelled != 0; }
  DuResult AddLogCallback(CLogCallback* callback);
  DuResult RemoveLogCallback(CLogCallback* callback);
  bool SetDoAuthenticationCheck(bool authenticate);
  bool InitDefsPlatform(int platform);
  bool IsNetworkDefs();
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // ---- Store and application registration --------------------------------
  bool InitBase(const char* pszDefsType);
  bool InitWindowsApp(const char* pszAppID);
  bool InitInstallApp(const char* pszAppID, const char* pszAppInstDir);
  DuResult GetNewestDefs(char* dir, int size, bool bProcessIncoming);
  bool GetNewestDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision);
  bool GetCurrentDefs(char* dir, int size);
  bool GetCurrentDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision);
  bool DefsAreNewest(bool* pbNewest);
  bool UseNewestDefs(char* dir, int size, bool* pbChanged);
  bool UseNewestDefs(bool* pbChanged);
  bool SetCurrentDefs(const char* dir);
  bool StopUsingDefs();
  void RemoveEmptyKey(const char* section);
  bool GetNewDefsNotifyFile(char* path, int size);

  DuResult GetNewestDefsInternal(char* dir, int size, const char* defsDir, bool bProcessIncoming);
  bool SetDefs(const char* dir, bool bAllowMissing);
  bool UpdateUsageFile(const char* oldDir, const char* newDir, bool bAllowMissing);
  bool CreateFullPath(const char* path, bool bSetGroup, bool bInheritMode);
  bool ChangeUnixOwner(const char* path, unsigned int mode, bool bDirectory) const;
  bool CreateNewDefsLoc();
  void RestoreDirPermissions(const char* dir);

  // ---- Directory resolution ---------------------------------------------------
  bool GetBaseDir(char* dir, int size);
  bool GetVirusDefsDir(char* dir, int size);
  // Why this process cannot use the store: "PATH: CAUSE" for the
  // configuration file in use or the definitions directory when it cannot
  // read it (*error gets the errno, 0 for a configuration that names no
  // store); "" when it can read both.
  std::string StoreAccessProblem(int* error = nullptr);
  DuResult SetDefsDir();
  DuResult SetupNames(const char* type);
  DuResult SetNewDefsNotifyDir();
  bool IsKnownDefsType(const char* pszDefsType);
  void GetIncomingDir(char* dir, int size);
  bool DirIsEmpty(const char* dir);
  uint32_t DeleteTmpDirs(const char* dir);

  // ---- Locks and file helpers ---------------------------------------------
  bool TakeFileLock(const char* dir, const char* name, int* phLock);
  void RemoveFileLock(const char* dir, const char* name, int hLock);
  bool LockTidefetch();
  void UnLockTidefetch();
  bool LockIncomingDir();
  void UnLockIncomingDir();
  int OpenFileAnyCase(const char* path, int flags, int mode) const;
  static bool PathExists(const char* path);
  static void RemoveTrailingSlash(char* path);
  static bool IsNumeric(const char* text, bool bAllowDot);

  // ---- Dates, sequence numbers and generations ------------------------------
  DuResult GetDefDate(const char* dir, uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision,
                      bool bText);
  bool DefsAreAboveMinimumSequenceNumber(const char* dir, uint64_t minimum);
  bool DefsCompatibleWithGenerationIdList(const char* dir, uint32_t requiredGenerationId);
  bool GetRequiredGenerationId(uint32_t* id);
  bool GetMinimumSequenceNumber(uint64_t* number);
  bool GetTopLevelDefinitionsDir(char* dir, int size);
  bool GetDefsGenerationIdList(const char* dir, char* list, int size);

  // ---- Section lookup and store clean-up -------------------------------------
  // The first section of the file in which key has a value other than
  // "KeyMissing". For "usage.dat", only sections named as set directories.
  bool GetSectionNameFromKey(char* section, int size, const char* key, const char* iniPath);
  bool DeleteDefsAndDirectory(const char* dir, bool bOnlyWithMarkers);
  bool DefsDirIsNewest(const char* dir);
  bool IsSectionEmpty(const char* section, const char* usagePath);
  bool DataFileIsEmpty(const char* path);
  void RemoveUnusedDirectory(const char* dir);
  bool CleanupUnusedDefSets();
  void DeleteNewestDefs();
  void FullCleanup();
  // Deletes the plain files of dir (all but "inlock.dat"); with markers
  // required, only when one of the set's marker files is there.
  bool DeleteAllDefs(const char* dir, bool bOnlyWithMarkers);
  // Removes temporary directories of the store older than half an hour.
  void CleanupObsoleteTempDirs();
  void DeleteDBFiles();

  // ---- Catalog walks and file callbacks ----------------------------------------
  // A file callback: false stops the walk; the context is passed through.
  using FileCallback = bool (CDefUtils::*)(const char* path, void* context) const;
  // Copy record of CopyFilesCallback.
  struct CopyFilesRecord {
    char destination[kDuPathSize] = {};
    bool overwrite = false;
    bool allCopied = true;
  };
  // Optional record of the delete callbacks.
  struct DeleteRecord {
    bool success = true;
  };
  // Calls the callback for dir + "/" + each file named in the section of the
  // catalog (catalogDir's, or dir's when null).
  DuResult ProcessCatalogFiles(FileCallback callback, const char* dir, const char* section, void* context,
                               const char* catalogDir = nullptr) const;
  // Calls the callback for every plain file of dir but "inlock.dat".
  bool ProcessAllDefFiles(FileCallback callback, const char* dir, void* context, bool bRequireMarkers) const;
  // The section's lines as a double-NUL list in a buffer the caller frees.
  DuResult ReadCatalogSection(const char* iniPath, const char* section, char** lines) const;
  bool DeleteFileCallback(const char* path, void* context) const;
  bool DeleteFilesCallback(const char* pattern, void* context) const;
  bool CopyFilesCallback(const char* source, void* record) const;
  bool FileExistsCallback(const char* path, void* missing) const;
  bool ChangeUnixPermissionsCallback(const char* path, void* context) const;

  // ---- Installing sets ---------------------------------------------------------
  // Progress of a long operation; abort set true asks it to stop.
  class CProgress {
   public:
    virtual ~CProgress() = default;
    virtual void OnProgress(double percent, bool* abort) = 0;
  };
  bool CopyDefs(const char* src, const char* dst);
  bool CopyAllDefs(const char* src, const char* dst);
  DuResult CopyPlatformDefs(const char* src, const char* dst, uint32_t platform);
  bool WillIntegrateDir(const char* dir, bool* pbWillIntegrate);
  DuResult WillIntegrateDirInternal(const char* dir, bool* pbWillIntegrate, bool bAuthenticate);
  DuResult DefsInDirAreNewest(const char* dir, bool* pbNewer);
  bool DefsAreNewer(const char* dirA, const char* dirB, int selectorA, int selectorB);
  bool AllDefsArePresent(const char* dir);
  bool CreateDefDirName(const char* dir, char* name, int size, int selector);
  // Makes the directory name + "_" + a hexadecimal number below 4095 in the
  // definitions directory; the name is taken by creating it, so two
  // processes never share one. unique holds kDuPathSize bytes.
  bool CreateUniqueDefDirName(const char* name, char* unique);
  DuResult IntegrateDefs(const char* src, int selector, bool bMove, bool bAlwaysCreateUniqueDefsDir,
                         CProgress* progress);
  DuResult DoDeferredIntegrateDefs(const char* dest, bool bCreated, CProgress* progress);
  bool UpdateNewestDefs(const char* newDir, bool bReleaseLastDefs);
  DuResult ProcessIncomingDir();
  // An incoming set no newer than the newest set was refused and its files
  // removed; told with both sets as tools show them ("20240101.001
  // (2024-01-01 revision 1)"). The log has a line of it; a host that
  // records definitions events overrides this.
  virtual void OnIncomingSetRefused(const std::string& refused, const std::string& newest);
  bool RevertToLastGoodDefs();
  bool RevertDefs();
  void DeleteCleanupFiles(const char* dir);
  bool ChangePermissionAllDefs(const char* dir);
  // The directory of the last integration's copy or move.
  const char* InstalledDefsDir() const {
    return m_bInstalledDefsDirSet ? m_pszInstalledDefsDir.c_str() : nullptr;
  }

  // ---- Update flows (full and micro-definitions) ------------------------------
  // The caller fills the directories the pre-step hands out, then runs the
  // matching post-step on the same object.
  bool PreDefUpdate(char* dir, int size, uint32_t type);
  DuResult PreDefUpdateInternal(char* dir1, int size1, char* dir2, int size2, uint32_t type);
  bool PreMicroDef25Update(char* hubDir, int hubSize, char* directDir, int directSize, char* version,
                           int versionSize, bool* pbHubIsOk, uint32_t type, bool bCheckAllHubFiles);
  bool PreMicroDefUpdate(char* hubDir, int hubSize, char* version, int versionSize, bool* pbFlag, bool* pbHubIsOk,
                         uint32_t type);
  DuResult PreMicroDefUpdateInternal(char* hubDir, int hubSize, char* directDir, int directSize, char* version,
                                     int versionSize, bool* pbHubIsOk, uint32_t type, bool bCheckAllHubFiles);
  // bAlwaysInstall skips the test that the set is newer than the newest set
  // (only the minimum sequence and generation are checked): an older set
  // would replace the newest. No caller in the product passes true.
  bool PostDefUpdate(bool bAlwaysInstall);
  bool PostDefUpdate(bool bAlwaysInstall, bool bAlwaysCreateUniqueDefsDir);
  bool PostMicroDef25Update(const char* patchLibrary, void* unused, CProgress* progress, bool bProcess,
                            bool bAlwaysCreateUniqueDefsDir);
  bool PostMicroDef25Update(const char* patchLibrary, CProgress* progress, bool bProcess);
  bool PostMicroDefUpdate(CProgress* progress, bool bProcess);
  DuResult PostMicroDefUpdateInternal(CProgress* progress, bool bProcess, const char* patchLibrary,
                                      bool bAlwaysCreateUniqueDefsDir);
  // A new empty directory "tmp" + random hexadecimal in the store.
  bool GetTempUpdateDir(char* dir, int size);
  // Every hub file the binary hub's catalog lists (kind 0) or every text hub
  // file (kind 1) is present in dir.
  bool AllHubFilesArePresent(const char* dir, int kind);
  DuResult InstallMicroDefHubFiles(const char* set);
  static bool IsHubDefSet(const char* dir);
  // The directories of the update in progress ("" when none).
  const std::string& UpdateDir() const { return m_pszUpdateDir; }

  // ---- Micro-definitions and hub directories ---------------------------------
  bool GetHubDirectory(char* dir, int size, bool bText);
  bool GetBinHubDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision);
  bool GetBinHubVersion(char* channel, int size, bool* pbHubOk, bool bCheckIfAllHubFilesArePresent);
  bool GetMicroDefLastUpdateStatus(bool* pbSucceeded);
  bool GetMicroDefsResult(uint32_t* result);
  bool SetMicroDefsResult(uint32_t result);
  bool CreateHubDirectory(bool bText);
  void DeleteHubDirectories();
  bool CleanupBinHubDirectory();
  bool SetMicroDefLastUpdateValue(bool bSucceeded, bool bText);
  bool GetMicroDefLastUpdateValue(bool* pbValue, bool bText);
  static bool DetermineMicroDefChannel(const char* setName, const char* baseName, char* channel, int size);
  // As above with "now" given (tests).
  static bool DetermineMicroDefChannelAt(const char* setName, const char* baseName, char* channel, int size,
                                         time_t now);
  bool DefsInPatchTargetDirAreNewest(const char* dir);
  static bool IntegrateOlderMicroDefs() { return false; }
  static bool GetUpdateTypeName(uint32_t type, char* name, int size);

  // ---- Patch library binding --------------------------------------------------
  // Loads the patch library (a bare name from the product library directory,
  // else the absolute path given; either only when root owns it and its
  // directory and nobody else can write them) and creates the newest
  // interface it offers. The caller releases the interface, then unloads.
  DuResult CreateMendkitInstance(const char* libraryPath, void** phLibrary, CDoduzEdulication** ppBase,
                                 CDoduzEdulication30** pp30, CDoduzEdulication31** pp31, CDoduzEdulication32** pp32,
                                 CDoduzEdulication33** pp33);

  // ---- Update callbacks of the catalog -------------------------------------
  // The callback a set names: set directory, the caller's flag, 0, the
  // definitions type, then three zeros. Pointers are full width.
  using UpdateExCallback = DuResult (*)(const char* defsDir, int flag, int reserved1, const char* defsType,
                                        int location, int reserved2, int reserved3);
  DuResult CallUpdateExCallbacks(const char* defsDir, bool bFlag);
  DuResult CallPostUpdateCallbacks() { return DU_S_OK; }
  int OnStoreRemoval() { return 0; }
  static bool IsQPA(const char* configFile);
  static bool IsI686();
  static bool IsX86_64();
  // Where copies of callback libraries are loaded from: a root-only
  // directory inside the product library directory.
  void SetCallbackCopyDir(const char* dir) { m_pszCallbackCopyDir = dir != nullptr ? dir : ""; }

  // ---- Authenticity --------------------------------------------------------------
  DuResult IsAuthenticDefsInternal(const char* dir, bool* pbTrusted, uint32_t platform, bool bVerifySignatures);
  // As above; a trusted set's guard entries are handed out in *guards.
  DuResult IsAuthenticDefsInternal(const char* dir, bool* pbTrusted, uint32_t platform, bool bVerifySignatures,
                                   std::shared_ptr<CGuardFileVerifier>* guards);
  // The check without, and with, signature verification.
  bool IsAuthenticDefs(const char* dir, bool* pbTrusted, uint32_t platform);
  bool CheckDefsAuthenticity(const char* dir, bool* pbTrusted, uint32_t platform);
  // The per-file trust decision of a check; context is its guard-file verifier.
  bool IsTrustedCallback(const char* path, void* context) const;
  DuResult GetPlatformId(bool bUnused, uint32_t* platform);
  DuResult AddBinaryHubSections(const char** list, int* count, int capacity, uint32_t platform);
  DuResult AddLocalEndpointSection(const char** list, int* count, int capacity, uint32_t platform);

  // ---- State read by callers and tests ---------------------------------------
  const char* DefsDir() const { return m_pszDefsDir.empty() ? nullptr : m_pszDefsDir.c_str(); }
  const char* AppId() const { return m_pszAppID.empty() ? nullptr : m_pszAppID.c_str(); }
  bool UsingDefaultConfig() const { return m_bUsingDefaultConfig; }
  bool UpdateLocked() const { return m_bUpdateLocked; }
  const char* LogFilePath() const { return m_pszLogFile.empty() ? nullptr : m_pszLogFile.c_str(); }
  // The file that holds the log settings and the micro-definition state.
  std::string UtilitiesConfigFile() const;
  const CDuTx& DuTx() const { return m_objDuTx; }

  DuResult m_LastResult = DU_S_OK;

 protected:
  void OpenLogFile();
  void LogV(const char* format, va_list args) const;
  DuResult RevertAndGetDefs(char* dir, int size, const char* defsDir);
  bool FindAppSection(std::string* section);
  bool ListSectionNames(const char* path, std::string* list);
  std::string UsagePath() const;
  std::string DefInfoPath() const;
  std::string ReadDefInfoKey(const char* key) const;
  void DeleteMicroDefsSection();

  std::string m_pszAppID;
  std::string m_pszDefsDir;
  std::string m_pszUpdateDir;
  std::string m_pszDirectPatchUpdateDir;
  std::string m_pszAppInstDir;
  std::string m_pszDefsType;
  int m_hIncomingLock = 0;
  int m_hUpdateLock = 0;
  uint32_t m_nUpdateType = 3;
  bool m_bAuthenticate = false;
  bool m_bHasDefsType = false;
  bool m_bUpdateLocked = false;
  std::string m_pszDefsTypeSubDir;
  std::string m_pszTypeMicroDefsSection;
  std::string m_pszSharedMicroDefsSection = "korvdata-shareddefs-microdefs";
  FILE* m_pLogFile = nullptr;
  std::string m_pszLogFile;
  uint32_t m_nDefsLocation = 2;
  uint32_t m_nPlatform = 0;
  CLogCallback* m_apLogCallbacks[kMaxLogCallbacks] = {};
  uint32_t m_nMicroDefsResult = 0;
  std::string m_pszNewDefsNotifyDir;
  CDuTx m_objDuTx;
  uint32_t m_bCancelled = 0;
  bool m_bInstalledDefsDirSet = false;
  std::string m_pszInstalledDefsDir;
  bool m_bUsingDefaultConfig = false;
  const char* m_pszConfigFile = nullptr;
  bool m_bHubDefSet = false;
  // The guards of the set that last passed a check with signatures in this
  // object, and its directory: callbacks run only for that set.
  std::shared_ptr<CGuardFileVerifier> m_pVerifiedGuards;
  std::string m_pszVerifiedDir;
  std::string m_pszCallbackCopyDir;

 private:
  // Refuses the complete set in incoming when it is not newer than the
  // newest set: removed, logged, reported. False when it may be integrated.
  bool RefuseOlderIncomingSet(const char* incoming);
  DuResult CheckSetForIntegration(const char* dir, bool bKeepGuards);
  DuResult RunOneCallback(const std::string& defsDir, const std::string& catalog, const std::string& library,
                          const std::string& function, int flag);
};

// Fixed paths of the installation.
inline constexpr char kDefUtilsProductConf[] = "/etc/Korvalis.conf";
inline constexpr char kDefUtilsDefaultConf[] = "/etc/korv-defutils.conf";
inline constexpr char kDefsGroup[] = "avdefs";
