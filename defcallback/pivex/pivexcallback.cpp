/*
 * Drives a DefUtils object through the engine's sync, pre-package and post-package events and
 * reports the outcome as sequence numbers, a component version and error classes. ReadParams first
 * fills the monikers and flags from the input component and the metadata text; Initialize, which
 * the events run before their real work, then picks the full or the micro path from the version
 * text. PrePackage prepares delta directories and exports them as environment variables, and
 * PostPackage applies the result, so PostPackage does real work only after PrePackage has set
 * m_bDownloaded. Results travel in a SequenceRecord, which SetSequenceData and
 * AddComponentToOutput turn into output objects.
 */
#include "defcallback/pivex/pivexcallback.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cctype>

#include "defcallback/pivex/configpath.h"
#include "defcallback/pivex/metadata.h"
#include "defcallback/pivex/objectutils.h"
#include "src/cx_util/debuglog.h"

namespace pivexcallback {
namespace {

constexpr const char* kPivexcallbackSource = "pivexcallback";
constexpr const char* kMicroDefsPrefix = "MicroDefsB.";
// Begins with the prefix above, so a component whose version is this error text still counts as
// micro definitions in Initialize.
constexpr const char* kMicroDefsError = "MicroDefsB.Error";
// Size of each stack buffer handed to DefUtils; the micro branch of PrePackage holds three at
// once, 3 * 4096 = 12288 bytes.
constexpr int kDirSize = 4096;

// Enter and Exit trace lines of an operation.
class Trace {
 public:
  // Keeps the pointer and not a copy, so the name must outlive the object; the callers pass string
  // literals. The Exit line comes from the destructor and so appears on early returns too.
  explicit Trace(const char* name) : name_(name) { CX_LOG(kPivexcallbackSource, 4, "Enter %s()", name_); }
  ~Trace() { CX_LOG(kPivexcallbackSource, 4, "Exit %s()", name_); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  const char* name_;
};

std::string UpperCallback(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char above 127 may give.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The directory of the loaded library that holds this code, "" when unknown.
std::string OwnLibraryDirectory() {
  Dl_info info{};
  // dladdr finds the loaded object that contains the given address, so the address of this very
  // function leads to the library's own file. It returns 0 on failure.
  if (dladdr(reinterpret_cast<void*>(&OwnLibraryDirectory), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string file = info.dli_fname;
  size_t slash = file.rfind('/');
  // "/opt/a/lib.so" gives "/opt/a". A name without a slash, or a file directly under "/", gives
  // "", which ReadParams treats as an error.
  return slash == std::string::npos ? "" : file.substr(0, slash);
}

// The engine object under `key` as interface `iid`.
template <class T>
bool GetInputObject(cx::IKeyValueCollection* collection, uint32_t key, const _KORCXGUID& iid, cx::CKorPtr<T>& out) {
  cx::IKorBase* object = nullptr;
  // False covers a missing key, a null object and an object without the wanted interface; in these
  // cases `out` is left as it was.
  if (!collection->GetValue(key, object) || object == nullptr) return false;
  cx::CKorPtr<cx::IKorBase> held;
  // From here `held` owns the fetched object, so the early return below needs no Release of its
  // own.
  held.Attach(object);
  T* typed = nullptr;
  if (held->QueryInterface(iid, reinterpret_cast<void**>(&typed)) < 0 || typed == nullptr) return false;
  out.Attach(typed);
  return true;
}

// PrePackage's class for a failed pre-step.
uint32_t PreFailureClass(DuResult r, bool micro) {
  // The numbers match the classes PostPackage uses: 5 for errors that may be transient, 4 for
  // internal ones, 8 for everything else.
  if (r == DU_E_MEM_ALLOC || r == DU_E_TF_LOCK_FAILED || r == DU_E_CREATE_TEMP_DIR) return 5;
  if (r == DU_E_INVALID_PARAMETER || r == DU_E_MISSING_DEF_BASE_DIR) return 4;
  // The two paths differ in two codes: DU_E_GENERAL gives 4 for full and 8 for micro definitions,
  // while DU_E_MISSING_APPID gives 8 for full and 4 for micro.
  if (!micro && r == DU_E_GENERAL) return 4;
  if (micro && r == DU_E_MISSING_APPID) return 4;
  return 8;
}

}  // namespace

// The component and list objects are let go before the module manager. Release holds its own
// pointer to the manager across this destructor, because it still has to unlock the module
// afterwards.
CPIVEXCallback::~CPIVEXCallback() {
  m_spInputComponent.Release();
  m_spOutputSequenceList.Release();
  m_spOutputComponent.Release();
  m_spModuleManager.Release();
}

// Joins the parts in upper case without separators: content type "abc" with "Hub" gives
// "ABCHUBDELTADIR". PrePackage sets the variables under these names, so whoever reads them must
// build the name the same way.
std::string CPIVEXCallback::CreateDeltaDirEnvVariableName(const std::string& contentType, const std::string& middle) {
  return UpperCallback(contentType) + UpperCallback(middle) + "DELTADIR";
}

// ---- Reference counting and interfaces ---------------------------------------

KORCXRESULT CPIVEXCallback::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (out == nullptr) return KORCX_E_INVALIDARG;
  // Both ids get the same pointer. It is cast to ICallbackHandler before it becomes a void
  // pointer, since the caller will read it back as that interface.
  if (KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, tfx::IID_CallbackHandler)) {
    *out = const_cast<tfx::ICallbackHandler*>(static_cast<const tfx::ICallbackHandler*>(this));
    // The caller receives a reference of its own and has to give it back with Release.
    AddRef();
    return KORCX_S_OK;
  }
  *out = nullptr;
  return KORCX_E_NOINTERFACE;
}

int32_t CPIVEXCallback::AddRef() const { return cx::Foundation::AtomicIncrement(&m_refCount); }

int32_t CPIVEXCallback::Release() const {
  // The decision rests on the value returned by the atomic step, not on a second read of
  // m_refCount, so only the thread that brings it to 0 goes on to delete the object.
  int32_t n = cx::Foundation::AtomicDecrement(&m_refCount);
  if (n != 0) return n;
  auto* self = const_cast<CPIVEXCallback*>(this);
  self->FinalRelease();
  // Taken before the delete, because the member goes away with the object while the manager is
  // still needed for the unlock.
  cx::CKorPtr<cx::IModuleLifetimeMgr> manager(self->m_spModuleManager.get());
  delete self;
  // Comes last, since the unlock may allow the library to unload and the destructor is code of
  // that library. No member may be touched after the delete above.
  if (manager) manager->UnlockModule(&__ImageBase);
  return 0;
}

KORCXRESULT CPIVEXCallback::AttachModuleManager(cx::IModuleLifetimeMgr* manager) {
  if (manager) {
    // The lock is taken before the manager is stored. If it fails, the manager is not stored, so
    // Release won't undo a lock that was never taken. A null manager skips the lock here and the
    // unlock there.
    KORCXRESULT r = manager->LockModule(&__ImageBase);
    if (r < 0) return r;
  }
  SetModuleManager(manager);
  return KORCX_S_OK;
}

// ---- Parameters and initialisation ---------------------------------------------

bool CPIVEXCallback::ReadParams(cx::IKeyValueCollection* collection) {
  Trace trace("ReadParams");
  cx::CKorPtr<tfx::IComponent> component;
  if (!GetInputObject(collection, tfx::ComponentInputCallbackKey, tfx::IID_Component, component)) {
    CX_LOG(kPivexcallbackSource, 2, "Unable to obtain component ID");
    return false;
  }
  // Kept beyond this call: AddComponentToOutput copies its id, properties and number into the
  // output component.
  m_spInputComponent = component.get();
  const _KORCXGUID* id = component->GetId();
  // A component without an id leaves the moniker empty, and Initialize then skips its version
  // check.
  m_sComponentMoniker = id ? MonikerText(*id) : "";
  CX_LOG(kPivexcallbackSource, 4, "Component moniker is %s", m_sComponentMoniker.c_str());
  const char* version = component->GetVersionText();
  // The null test is needed because building a std::string from a null pointer is undefined. An
  // empty version is caught later by Initialize.
  m_sComponentVersion = version ? version : "";
  CX_LOG(kPivexcallbackSource, 4, "Component version is %s", m_sComponentVersion.c_str());
  CX_LOG(kPivexcallbackSource, 4, "Metadata string is %s", m_sMetaData.c_str());

  const std::string metadata = m_sMetaData;
  // The content type is required, as PrePackage builds its environment variable names from it. The
  // platform below may be missing; that is only logged.
  if (!GetMetaDataParam(metadata, eParamContentType, &m_sContentType, true)) return false;
  CX_LOG(kPivexcallbackSource, 4, "contentType string is %s", m_sContentType.c_str());
  if (!GetMetaDataParam(metadata, eParamDefsPlatform, &m_dwDefsPlatform, true))
    CX_LOG(kPivexcallbackSource, 4, "There is no defs platform specified in the metadata, so the default platform will be used.");
  CX_LOG(kPivexcallbackSource, 4, "defplatform is %d", static_cast<int>(m_dwDefsPlatform));

  std::string config;
  if (GetMetaDataParam(metadata, eParamConfigFilePath, &config, false)) {
    const std::string libraryDir = OwnLibraryDirectory();
    // The directory is an input to the check of the configured file, so without it the whole read
    // fails instead of going on with an unchecked path.
    if (libraryDir.empty()) {
      CX_LOG(kPivexcallbackSource, 2, "Error in getting the path to the library itself");
      return false;
    }
    // Root reads the store this file names: only a trusted file is taken.
    std::string reason;
    std::string accepted = AcceptedConfigFile(config, libraryDir, &reason);
    // A refused file is not an error: the path is cleared, the reason is logged and the default
    // configuration is named in its place.
    if (accepted.empty()) {
      CX_LOG(kPivexcallbackSource, 2, "Configuration file %s is not used (%s); using %s", config.c_str(), reason.c_str(),
             kDefaultDefUtilsConfig);
      m_sConfigFile.clear();
    } else {
      m_sConfigFile = accepted;
    }
    CX_LOG(kPivexcallbackSource, 4, "Obtained config file path: %s",
           m_sConfigFile.empty() ? kDefaultDefUtilsConfig : m_sConfigFile.c_str());
  }

  // The flag is stored in the negative sense: ComponentSync passes !m_bCompSyncNoAuth, so a value
  // of true turns the authentication off for that event.
  if (GetMetaDataParam(metadata, eParamCompSyncNoAuth, &m_bCompSyncNoAuth, false)) {
    CX_LOG(kPivexcallbackSource, 4, "Obtained eParamCompSyncNoAuth key.");
    if (m_bCompSyncNoAuth) CX_LOG(kPivexcallbackSource, 4, "Definitions will not be authenticated during ComponentSync");
  }
  CX_LOG(kPivexcallbackSource, 4, "m_bCompSyncNoAuth is %d", m_bCompSyncNoAuth ? 1 : 0);

  if (GetMetaDataParam(metadata, eParamCurMoniker, &m_sCurMoniker, false))
    CX_LOG(kPivexcallbackSource, 4, "Obtained eParamCurMoniker key.");
  // Without a current moniker in the metadata the component's own one stands in, so the text is
  // empty here only when the component has no id either.
  if (m_sCurMoniker.empty()) m_sCurMoniker = m_sComponentMoniker;
  CX_LOG(kPivexcallbackSource, 4, "current moniker string is %s", m_sCurMoniker.c_str());

  if (GetMetaDataParam(metadata, eParamHubMoniker, &m_sHubMoniker, false))
    CX_LOG(kPivexcallbackSource, 4, "hub moniker string is %s", m_sHubMoniker.c_str());
  if (!m_sHubMoniker.empty()) {
    // An exact text comparison, and m_sComponentMoniker is in the upper case form of MonikerText.
    // Equality makes this the hub component, which decides whether the hub fields of a
    // SequenceRecord are filled and sent. Without a hub moniker the flag keeps its earlier value.
    if (m_sHubMoniker == m_sComponentMoniker) {
      CX_LOG(kPivexcallbackSource, 4, "This component is a HubDefs component.");
      m_bHubMoniker = true;
    } else {
      CX_LOG(kPivexcallbackSource, 4, "This component is a CurDefs component.");
      m_bHubMoniker = false;
    }
  }
  CX_LOG(kPivexcallbackSource, 4, "m_bHubMoniker is %d", m_bHubMoniker ? 1 : 0);

  if (GetMetaDataParam(metadata, eParamCompSyncNoCheckIfHubFilesPresent, &m_bCompSyncNoCheckIfHubFilesPresent, false))
    CX_LOG(kPivexcallbackSource, 4, "Obtained eParamCompSyncNoCheckIfHubFilesPresent Key.");
  CX_LOG(kPivexcallbackSource, 4, "m_bCompSyncNoCheckIfHubFilesPresent is %s", m_bCompSyncNoCheckIfHubFilesPresent ? "true" : "false");
  return true;
}

bool CPIVEXCallback::Initialize() {
  CX_LOG(kPivexcallbackSource, 4, "Enter Initialize()");
  bool outcome = true;
  // The version is looked at only until the object is initialized, and only when ReadParams found
  // a component id.
  if (!m_bInitialized && !m_sComponentMoniker.empty()) {
    CX_LOG(kPivexcallbackSource, 4, "Checking if the version string starts with MicroDefsB.");
    if (m_sComponentVersion.empty()) {
      CX_LOG(kPivexcallbackSource, 2, "Error in getting version string for component %s", m_sCurMoniker.c_str());
      outcome = false;
    } else {
      CX_LOG(kPivexcallbackSource, 4, "The Version string for this component is %s", m_sComponentVersion.c_str());
      // rfind with position 0 can match only at the start, so it is a prefix test: "MicroDefsB.7"
      // gives 0, while "7.MicroDefsB." gives npos and selects full definitions.
      if (m_sComponentVersion.rfind(kMicroDefsPrefix, 0) != 0) {
        CX_LOG(kPivexcallbackSource, 4,
               "These are non MicroDefs enabled fulldefs, enabling installing definitions via Pre/PostDefUpdate APIs");
        m_bFullDefs = true;
      }
    }
  }
  if (outcome && !m_bInitialized && !m_bFullDefs) {
    // Needed by the micro path alone, where PostPackage passes it to PostMicroDef25Update.
    m_sPatchLibrary = "libmendkit.so";
    CX_LOG(kPivexcallbackSource, 4, "Patch dll path set to %s", m_sPatchLibrary.c_str());
  }
  // The short circuit keeps the base class from initializing when the version text is missing.
  bool base = outcome && CDefinitionsTFXCallback::Initialize();
  CX_LOG(kPivexcallbackSource, 4, "Exit Initialize()");
  return outcome && base;
}

// ---- Events ---------------------------------------------------------------------

KORCXRESULT CPIVEXCallback::ComponentSync(cx::IKeyValueCollection*) {
  CX_LOG(kPivexcallbackSource, 4, "Enter ComponentSync()");
  if (!Initialize()) {
    CX_LOG(kPivexcallbackSource, 2, "Initialize failed.");
    CX_LOG(kPivexcallbackSource, 4, "Exit ComponentSync()");
    return KORCX_E_INVALIDARG;
  }
  SequenceRecord record;
  // The last argument brings in the status of the previous update: if that update failed, the
  // record gets error values and the installed dates are not read.
  GetTrueSequenceData(&record, !m_bCompSyncNoAuth, true);
  KORCXRESULT set = SetSequenceData(record);
  CX_LOG(kPivexcallbackSource, 4, "SetSequenceData result is: %x", static_cast<unsigned>(set));
  // This result alone becomes the return value; the one from SetSequenceData is only logged.
  KORCXRESULT result = AddComponentToOutput(record);
  CX_LOG(kPivexcallbackSource, 4, "AddComponentToOutput result is: %x", static_cast<unsigned>(result));
  if (result < 0) {
    CX_LOG(kPivexcallbackSource, 2, "Exit ComponentSync() with failure result: %x", static_cast<unsigned>(result));
  } else {
    CX_LOG(kPivexcallbackSource, 4, "Exit ComponentSync() with success result: %x", static_cast<unsigned>(result));
  }
  return result;
}

KORCXRESULT CPIVEXCallback::PrePackage(cx::IKeyValueCollection* collection) {
  if (m_bDownloaded) {
    CX_LOG(kPivexcallbackSource, 4, "PrePackage(), m_bDownloaded is true, return S_OK");
    return KORCX_S_OK;
  }
  Trace trace("PrePackage");
  if (!Initialize()) {
    CX_LOG(kPivexcallbackSource, 2, "Initialize failed.");
    return KORCX_E_INVALIDARG;
  }
  // Set before the DefUtils call, so it also holds after a failed pre-step: a further PrePackage
  // returns at once, and PostPackage still runs instead of leaving through its early return.
  m_bDownloaded = true;
  const std::string hubVariable = CreateDeltaDirEnvVariableName(m_sContentType, "Hub");
  if (m_bFullDefs) {
    // The start text makes a buffer that DefUtils did not fill easy to recognise in the logs and
    // in the environment variable.
    char dir[kDirSize] = "UnsetDirectory";
    CX_LOG(kPivexcallbackSource, 4, "Call DefUtils->PreDefUpdate");
    // On failure the class is worked out from m_LastResult, reported, and then turned into the
    // engine's return code, so the report and the return value agree.
    if (!m_pDefUtils->PreDefUpdate(dir, sizeof dir, DU_TIDEFETCH)) {
      uint32_t cls = PreFailureClass(m_pDefUtils->m_LastResult, false);
      ReportDefUtilsError("DefUtils->PreDefUpdate() failed.", cls);
      return static_cast<KORCXRESULT>(EngineCodeOfClass(cls));
    }
    CX_LOG(kPivexcallbackSource, 4, "PreDefUpdate successful");
    // The last argument replaces a value left by an earlier run. setenv copies the text, so the
    // stack buffer may go away afterwards. A failure is logged and the event goes on.
    if (setenv(hubVariable.c_str(), dir, 1) != 0)
      CX_LOG(kPivexcallbackSource, 2, "Failed to create environment variable %s to store the Hub Delta Directory path %s",
             hubVariable.c_str(), dir);
  } else {
    char hubDir[kDirSize] = "UnsetDirectory", directDir[kDirSize] = "UnsetDirectory", version[kDirSize] = "";
    bool hubOk = false;
    CX_LOG(kPivexcallbackSource, 4, "Call DefUtils->PreMicroDef25Update");
    // The micro path yields two directories where the full path has one: the first goes into the
    // Hub variable, the second into the Cur variable.
    if (!m_pDefUtils->PreMicroDef25Update(hubDir, sizeof hubDir, directDir, sizeof directDir, version, sizeof version,
                                          &hubOk, DU_TIDEFETCH, false)) {
      uint32_t cls = PreFailureClass(m_pDefUtils->m_LastResult, true);
      // Remembered for PostPackage, which hands the flag to PostMicroDef25Update, so the post step
      // learns that there is no package to process.
      m_bProcessPackage = false;
      ReportDefUtilsError("DefUtils->PreMicroDef25Update() failed.", cls);
      return static_cast<KORCXRESULT>(EngineCodeOfClass(cls));
    }
    CX_LOG(kPivexcallbackSource, 4, "PreMicroDef25Update successful");
    if (setenv(hubVariable.c_str(), hubDir, 1) != 0)
      CX_LOG(kPivexcallbackSource, 2, "Failed to create environment variable %s to store the Hub Delta Directory path %s",
             hubVariable.c_str(), hubDir);
    const std::string curVariable = CreateDeltaDirEnvVariableName(m_sContentType, "Cur");
    if (setenv(curVariable.c_str(), directDir, 1) != 0)
      CX_LOG(kPivexcallbackSource, 2, "Failed to create environment variable %s to store the Cur Delta Directory path %s",
             curVariable.c_str(), directDir);
  }
  CX_LOG(kPivexcallbackSource, 4, "Get PackageUpdateInfo data");
  cx::CKorPtr<tfx::IPackageUpdateInfo> info;
  // Fetched after the directories are exported. Without it the event fails, and PostPackage is
  // told through m_bProcessPackage not to process the package.
  if (!GetInputObject(collection, tfx::PackageUpdateInfoInputCallbackKey, tfx::IID_PackageUpdateInfo, info)) {
    CX_LOG(kPivexcallbackSource, 2, "Unable to obtain package update info");
    SetError(4);
    m_bProcessPackage = false;
    return KORCX_E_INVALIDARG;
  }
  const char* file = info->GetUpdtFileName();
  if (file != nullptr && *file != '\0') {
    CX_LOG(kPivexcallbackSource, 4, "Downloaded file %s", file);
    // The log takes the first ten characters of the file name as the time. A shorter name is used
    // whole, since substr from position 0 cannot throw.
    CX_LOG(kPivexcallbackSource, 4, "Publish time %s", std::string(file).substr(0, 10).c_str());
  } else {
    CX_LOG(kPivexcallbackSource, 2, "Unable to get UpdtFileName");
  }
  // Saves the numbers that came with the package; PostPackage sends them if the catalog callback
  // is cancelled.
  GetSequenceData(collection, &m_PackageSequence);
  return KORCX_S_OK;
}

KORCXRESULT CPIVEXCallback::PostPackage(cx::IKeyValueCollection*) {
  // No PrePackage has run, so there is nothing to apply. Code 2 is the same one used below when
  // DefUtils reports success without new definitions.
  if (!m_bDownloaded) {
    SetErrorCode(2);
    return KORCX_S_OK;
  }
  Trace trace("PostPackage");
  if (!Initialize()) {
    CX_LOG(kPivexcallbackSource, 2, "Initialize failed.");
    SetError(4);
    return KORCX_E_INVALIDARG;
  }
  // Turned on for the post step and off again further down. No path between the two returns, so a
  // new early return there would leave the check switched on.
  if (!m_pDefUtils->SetDoAuthenticationCheck(true)) CX_LOG(kPivexcallbackSource, 2, "DefUtils->SetDoAuthenticationCheck failed.");
  DuResult r = DU_S_OK;
  bool cancelled = false;
  if (m_bFullDefs) {
    CX_LOG(kPivexcallbackSource, 4, "Call DefUtils->PostDefUpdate");
    bool ok = m_pDefUtils->PostDefUpdate(false);
    r = m_pDefUtils->m_LastResult;
    if (ok) {
      CX_LOG(kPivexcallbackSource, 4, "PostDefUpdate successful");
    } else {
      CX_LOG(kPivexcallbackSource, 2, "PostDefUpdate failed");
      // Class 8 stays for codes that no list below names. Class 4 stands for internal errors, 5
      // for ones that may pass, and 6 for definitions that may be bad.
      uint32_t cls = 8;
      const char* message = "There has been an unknown error.";
      if (r == DU_E_INVALID_PARAMETER || r == DU_E_MISSING_DEF_BASE_DIR || r == DU_E_MISSING_DEFINFO) {
        cls = 4;
        message = "There has been an internal error.";
      } else if (r == DU_E_MEM_ALLOC || r == DU_E_FILE_COPY || r == DU_E_DEFINFO_UPDATE || r == DU_E_TF_LOCK_FAILED) {
        cls = 5;
        message = "There has been an error, but it may be transient.";
      } else if (r == DU_E_AUTH || r == DU_E_VIRSCAN1_OPEN || r == DU_E_MISSING_FILES ||
                 r == DU_E_DEFS_BELOW_MIN_SEQ_NUMBER || r == DU_E_DEFS_GENERATIONID_NOT_COMPATIBLE) {
        cls = 6;
        message = "It appears that the current definitions may be bad, we will bring down a full set next update.";
      }
      CX_LOG(kPivexcallbackSource, 2, "%s", message);
      ReportDefUtilsError("DefUtils->PostDefUpdate() failed.", cls, r);
      RequestFullDefinitions();
    }
  } else {
    CX_LOG(kPivexcallbackSource, 4, "Call DefUtils->PostMicroDef25Update");
    bool ok;
    // Two calls in a row share one real update: the first runs PostMicroDef25Update and stores its
    // code, the second takes the stored code. Running the update again would repeat work that is
    // already done.
    if (m_bPostResultCached) {
      r = m_dwCachedPostResult;
      // Rebuilds the success flag from the stored code, by the same limit of 32 that the rest of
      // the method uses.
      ok = r < 32;
    } else {
      ok = m_pDefUtils->PostMicroDef25Update(m_sPatchLibrary.c_str(), nullptr, nullptr, m_bProcessPackage, true);
      r = m_pDefUtils->m_LastResult;
    }
    if (ok) {
      CX_LOG(kPivexcallbackSource, 4, "PostMicroDef25Update successful");
    } else {
      uint32_t cls = 8;
      // Much like the list for full definitions, with codes added that belong to patching: a
      // missing patch library, a missing application id, a failed patch and a folder name that
      // could not be made.
      if (r == DU_E_INVALID_PARAMETER || r == DU_E_MISSING_PATCH_DLL || r == DU_E_MISSING_DEF_BASE_DIR ||
          r == DU_E_MISSING_DEFINFO || r == DU_E_MISSING_APPID) {
        cls = 4;
        CX_LOG(kPivexcallbackSource, 2, "There has been an internal error.");
      } else if (r == DU_E_APPLY_PATCH) {
        cls = 4;
        CX_LOG(kPivexcallbackSource, 2, "Failed to apply patch.");
      } else if (r == DU_E_MEM_ALLOC || r == DU_E_FILE_COPY || r == DU_E_DEFINFO_UPDATE || r == DU_E_TF_LOCK_FAILED ||
                 r == DU_E_FAILED_TO_CREATE_UNIQUE_DEFSFOLDER_NAME) {
        cls = 5;
        CX_LOG(kPivexcallbackSource, 2, "There has been an error, but it may be transient, DU result is %d.", static_cast<int>(r));
      } else if (r == DU_E_AUTH || r == DU_E_VIRSCAN1_OPEN) {
        cls = 6;
        CX_LOG(kPivexcallbackSource, 2,
               "It appears that the current definitions may be bad, we will bring down a full set next update.");
        CX_LOG(kPivexcallbackSource, 2, "Setting hr: %x", 0x80012002u);
      } else if (r == DU_E_CATALOG_CALLBACK_CANCELLED) {
        CX_LOG(kPivexcallbackSource, 4, "Catalog UpdateEx callback was cancelled.");
        SetSequenceData(m_PackageSequence);
        AddComponentToOutput(m_PackageSequence);
        cancelled = true;
      } else {
        CX_LOG(kPivexcallbackSource, 2, "There has been an unknown error.");
      }
      CX_LOG(kPivexcallbackSource, 4, "Going to call SetError");
      SetError(cls);
      ReportDefUtilsError("DefUtils->PostMicroDef25Update() failed.", cls, r);
      RequestFullDefinitions();
    }
  }
  // Codes below 32 count as success. Only DU_S_NEW_DEFS_INSTALLED gives error code 3; the other
  // successes give 2.
  if (r < 32) {
    if (r == DU_S_NEW_DEFS_INSTALLED) {
      SetErrorCode(3);
    } else {
      CX_LOG(kPivexcallbackSource, 4, "DefUtils returned a success code %d", static_cast<int>(r));
      CX_LOG(kPivexcallbackSource, 4, "%s",
             m_bFullDefs ? "DefUtils->PostDefUpdate() does not report defs installed."
                         : "DefUtils->PostMicroDefUpdate() does not report defs installed.");
      SetErrorCode(2);
    }
  }
  if (!m_pDefUtils->SetDoAuthenticationCheck(false))
    CX_LOG(kPivexcallbackSource, 2, "DefUtils->SetDoAuthenticationCheck FALSE failed.");
  if (!m_bFullDefs) {
    // A cancelled callback is let in along with the successes, so the installed state is read
    // again in both cases.
    if (r < 32 || cancelled) {
      CX_LOG(kPivexcallbackSource, 4, "In PostPackage, set output seq data in case of success");
      CX_LOG(kPivexcallbackSource, 4, "Query the true seq data");
      // The last argument is false on purpose: the status cached by an earlier ComponentSync
      // describes the time before this update and must not replace the numbers read now.
      GetTrueSequenceData(&m_InstalledSequence, false, false);
      // Only the hub component sends the fresh numbers to the output; for another component they
      // just stay in m_InstalledSequence.
      if (m_bHubMoniker) {
        CX_LOG(kPivexcallbackSource, 4, "In PostPackage, setting curdef seq no for hubmoniker to %llu",
               static_cast<unsigned long long>(m_InstalledSequence.currentSequence));
        CX_LOG(kPivexcallbackSource, 4, "In Postpackage, setting hubdef seq no for hubmoniker to %llu",
               static_cast<unsigned long long>(m_InstalledSequence.hubSequence));
        SetSequenceData(m_InstalledSequence);
        AddComponentToOutput(m_InstalledSequence);
      }
    }
    // The flag flips on each micro call that gets this far: call 1 stores, call 2 uses and clears,
    // call 3 runs the update again.
    if (m_bPostResultCached) {
      CX_LOG(kPivexcallbackSource, 4, "Use the cached result from the first PostPackage");
      m_bPostResultCached = false;
    } else {
      CX_LOG(kPivexcallbackSource, 4, "Cache the result for the next PostPackage");
      m_dwCachedPostResult = r;
      m_bPostResultCached = true;
    }
  }
  // Failures of the post step reach the engine through the error class and the sequence values,
  // not through the return value.
  return KORCX_S_OK;
}

// ---- Sequence data and component output -------------------------------------------

KORCXRESULT CPIVEXCallback::GetTrueSequenceData(SequenceRecord* record, bool authenticate, bool useLastUpdateStatus) {
  Trace trace("GetTrueSequenceData");
  CX_LOG(kPivexcallbackSource, 4, "bGetLastUpdateStatus is %d", useLastUpdateStatus ? 1 : 0);
  if (useLastUpdateStatus) {
    // DefUtils is asked once per object; later calls use the stored answer, even if an update has
    // finished in between.
    if (!m_bLastUpdateStatusQueried) {
      CX_LOG(kPivexcallbackSource, 4, "Querying the last update status from DefUtils and caching it");
      m_pDefUtils->GetMicroDefLastUpdateStatus(&m_bLastUpdateStatus);
      CX_LOG(kPivexcallbackSource, 4, "The last update status from DefUtils is %d", m_bLastUpdateStatus ? 1 : 0);
      m_bLastUpdateStatusQueried = true;
    }
    // Returns before the authentication switch is touched, so nothing has to be restored on this
    // path.
    if (!m_bLastUpdateStatus) {
      record->currentSequence = SEQUENCE_ERROR_VALUE;
      CX_LOG(kPivexcallbackSource, 4, "DefUtils->GetMicroDefLastUpdateStatus() returned failure. Setting CurDef sequence number to %llu",
             static_cast<unsigned long long>(record->currentSequence));
      if (m_bHubMoniker) {
        record->hubSequence = SEQUENCE_ERROR_VALUE;
        record->hubVersion = kMicroDefsError;
        CX_LOG(kPivexcallbackSource, 4, "DefUtils->GetLastUpdateStatus() returned failure. Setting HubDef sequence number to %llu",
               static_cast<unsigned long long>(record->hubSequence));
        CX_LOG(kPivexcallbackSource, 4, "DefUtils->GetLastUpdateStatus() returned failure. Setting HubDef sequence version to %s",
               record->hubVersion.c_str());
      }
      return KORCX_S_OK;
    }
  }
  // Applies to the version and date queries that follow, and is set back to false at the end
  // whatever the caller asked for.
  if (!m_pDefUtils->SetDoAuthenticationCheck(authenticate))
    CX_LOG(kPivexcallbackSource, 2, "DefUtils->SetDoAuthenticationCheck failed.");
  uint16_t year = 0, month = 0, day = 0;
  uint32_t revision = 0;
  // For a component that is not the hub, the hub fields stay as the caller passed them.
  // AddComponentToOutput relies on this, because an empty hub version means no output component.
  if (m_bHubMoniker) {
    char version[kDirSize] = "";
    bool hubOk = false;
    // The last argument is the negated metadata flag, so the check for hub files is made unless
    // the metadata turns it off.
    if (m_pDefUtils->GetBinHubVersion(version, sizeof version, &hubOk, !m_bCompSyncNoCheckIfHubFilesPresent)) {
      record->hubVersion = version;
    } else {
      record->hubVersion = kMicroDefsError;
    }
    CX_LOG(kPivexcallbackSource, 4, "For Hub moniker %s the HubDef Version is: %s", m_sCurMoniker.c_str(),
           record->hubVersion.c_str());
    // Version and date are queried apart from each other, so the record can hold a good version
    // with an error number, or the reverse.
    if (m_pDefUtils->GetBinHubDefsDate(&year, &month, &day, &revision)) {
      record->hubSequence = SequenceNumberOf(year, month, day, revision);
      CX_LOG(kPivexcallbackSource, 4, "HubDef Sequence Number %llu", static_cast<unsigned long long>(record->hubSequence));
    } else {
      record->hubSequence = SEQUENCE_ERROR_VALUE;
      CX_LOG(kPivexcallbackSource, 4, "Hub Sequence Number %llu", static_cast<unsigned long long>(record->hubSequence));
    }
  }
  if (m_pDefUtils->GetNewestDefsDate(&year, &month, &day, &revision)) {
    record->currentSequence = SequenceNumberOf(year, month, day, revision);
    CX_LOG(kPivexcallbackSource, 4, "For moniker %s the Curdef sequence number is %llu", m_sCurMoniker.c_str(),
           static_cast<unsigned long long>(record->currentSequence));
  } else {
    CX_LOG(kPivexcallbackSource, 2, "GetNewestDefsDate failed with last result: %d", static_cast<int>(m_pDefUtils->m_LastResult));
    CX_LOG(kPivexcallbackSource, 2, "Setting currentSequence to SEQUENCE_ERROR_VALUE");
    record->currentSequence = SEQUENCE_ERROR_VALUE;
  }
  if (!m_pDefUtils->SetDoAuthenticationCheck(false)) CX_LOG(kPivexcallbackSource, 2, "DefUtils->SetDoAuthenticationCheck failed.");
  // Failed queries show up as error values in the record; the return value does not tell them
  // apart.
  return KORCX_S_OK;
}

void CPIVEXCallback::TakeSequenceNumber(tfx::ISequenceData* entry, SequenceRecord* record, bool asHub) {
  uint64_t number = entry->GetSequenceNumber();
  if (asHub) {
    // A number of 0 is replaced, since SetSequenceData takes 0 as nothing to send and would drop
    // the entry.
    if (number == 0) {
      number = SEQUENCE_ERROR_VALUE;
      CX_LOG(kPivexcallbackSource, 2, "Failed to get sequence number from ISequenceData* for HubDefs for moniker %s",
             m_sCurMoniker.c_str());
    } else {
      CX_LOG(kPivexcallbackSource, 4, "ISequenceData for on hub moniker %s = %llu", m_sCurMoniker.c_str(),
             static_cast<unsigned long long>(number));
    }
    record->hubSequence = number;
    // The hub version comes from the component's version text, not from the entry, which is asked
    // only for its number.
    if (!m_sComponentVersion.empty()) {
      record->hubVersion = m_sComponentVersion;
      CX_LOG(kPivexcallbackSource, 4, "Version of hub moniker %s = %s", m_sCurMoniker.c_str(), m_sComponentVersion.c_str());
    } else {
      record->hubVersion = kMicroDefsError;
      CX_LOG(kPivexcallbackSource, 2, "Failed to get version for hub moniker %s", m_sCurMoniker.c_str());
    }
  } else {
    if (number == 0) {
      number = SEQUENCE_ERROR_VALUE;
      CX_LOG(kPivexcallbackSource, 2, "Failed to get sequence number from ISequenceData* for moniker %s", m_sCurMoniker.c_str());
    } else {
      CX_LOG(kPivexcallbackSource, 4, "ISequenceData for moniker %s = %llu", m_sCurMoniker.c_str(),
             static_cast<unsigned long long>(number));
    }
    record->currentSequence = number;
  }
}

KORCXRESULT CPIVEXCallback::GetSequenceData(cx::IKeyValueCollection* collection, SequenceRecord* record) {
  Trace trace("GetSequenceData");
  KORCXRESULT result = KORCX_S_OK;
  // Only a first filling: the list or the package info below may still overwrite these values.
  if (m_sCurMoniker.empty()) {
    record->currentSequence = SEQUENCE_ERROR_VALUE;
    CX_LOG(kPivexcallbackSource, 3, "No current moniker, using error values for CurDefs");
    if (m_bHubMoniker) {
      record->hubSequence = SEQUENCE_ERROR_VALUE;
      record->hubVersion = kMicroDefsError;
      CX_LOG(kPivexcallbackSource, 3, "No hub moniker, using error values for HubDefs");
    }
  }
  cx::CKorPtr<cx::IIndexValueCollection> list;
  bool haveList = GetInputObject(collection, tfx::SequenceDataListInputCallbackKey, cx::IID_IndexValueCollection, list);
  // An empty list sets the error and the failing result but doesn't end the method, so the package
  // info is still tried as a second source.
  if (haveList && list->GetCount() == 0) {
    CX_LOG(kPivexcallbackSource, 2, "Empty sequence data list");
    SetError(4);
    result = KORCX_E_INVALIDARG;
  }
  cx::CKorPtr<tfx::IPackageUpdateInfo> info;
  bool haveInfo = GetInputObject(collection, tfx::PackageUpdateInfoInputCallbackKey, tfx::IID_PackageUpdateInfo, info);
  // A list with entries wins over the package info, even if its entries all turn out to be
  // unusable and are skipped.
  if (haveList && list->GetCount() > 0) {
    const unsigned count = list->GetCount();
    for (unsigned i = 0; i < count; ++i) {
      cx::IKorBase* object = nullptr;
      if (!list->GetValue(i, object) || object == nullptr) continue;
      cx::CKorPtr<cx::IKorBase> held;
      held.Attach(object);
      cx::CKorPtr<tfx::ISequenceData> entry;
      if (held->QueryInterface(tfx::IID_SequenceData, entry.out()) < 0 || !entry) continue;
      const _KORCXGUID* id = entry->GetId();
      bool same = id != nullptr && MonikerText(*id) == m_sCurMoniker;
      // On a hub component with moniker A, an entry with id A fills the hub fields and an entry
      // with id B fills the current number. On other components each usable entry goes to the
      // current number. When several fill the same field, the last one stays.
      TakeSequenceNumber(entry.get(), record, same && m_bHubMoniker);
    }
  } else if (haveInfo) {
    cx::CKorPtr<tfx::ISequenceData> entry;
    // The package info carries a single entry, so its id is not compared; the kind of component
    // decides which side it fills.
    if (info->GetPackageSequenceData(&entry) && entry) TakeSequenceNumber(entry.get(), record, m_bHubMoniker);
  } else {
    CX_LOG(kPivexcallbackSource, 2, "No input available for reading sequence data for moniker %s", m_sCurMoniker.c_str());
    record->currentSequence = SEQUENCE_ERROR_VALUE;
    CX_LOG(kPivexcallbackSource, 3, "Using error values for CurDefs");
    if (m_bHubMoniker) {
      record->hubSequence = SEQUENCE_ERROR_VALUE;
      record->hubVersion = kMicroDefsError;
      CX_LOG(kPivexcallbackSource, 3, "Using error values for HubDefs");
    }
  }
  return result;
}

KORCXRESULT CPIVEXCallback::MakeEntry(const std::string& moniker, uint64_t number, const char* name,
                                      cx::CKorPtr<tfx::ISequenceData>& entry) {
  KORCXRESULT r = m_SequenceDataLoader.CreateObject(tfx::IID_SequenceData, tfx::IID_SequenceData, entry.out());
  // A success code without an object is turned into KORCX_E_MODULE, so callers can rely on a
  // non-null entry whenever the result is not negative.
  if (r < 0 || !entry) return r < 0 ? r : KORCX_E_MODULE;
  _KORCXGUID id{};
  ParseMoniker(moniker, &id);
  entry->SetId(&id);
  entry->SetSequenceNumber(number);
  cx::CKorPtr<cx::IString> text;
  text.Attach(CreateStringObject(name));
  // The name is optional: without the string object the entry is still returned, with its id and
  // number set.
  if (text) {
    entry->SetName(text.get());
  } else {
    CX_LOG(kPivexcallbackSource, 2, "Failed to create a string object");
  }
  return r;
}

KORCXRESULT CPIVEXCallback::SetSequenceData(const SequenceRecord& record) {
  Trace trace("SetSequenceData");
  KORCXRESULT result = KORCX_S_OK;
  // 0 means there is no number to send. A hub component with current 5 and hub 7 sends three
  // entries: 5 under the current moniker, then 7 and 5 under the hub moniker. Another component
  // sends just the first.
  if (record.currentSequence != 0) {
    CX_LOG(kPivexcallbackSource, 4, "Going to set the current sequence name and sequence number for the current moniker");
    const char* name = m_bFullDefs ? "FullDefs" : "CurDefs";
    cx::CKorPtr<tfx::ISequenceData> entry;
    result = MakeEntry(m_sCurMoniker, record.currentSequence, name, entry);
    if (result >= 0) result = AddSequenceDataToOutput(entry.get());
    if (result < 0) {
      CX_LOG(kPivexcallbackSource, 2, "Failed to add %s sequence data info to current moniker. (error=0x%08X)", name,
             static_cast<unsigned>(result));
      SetError(4);
      // Leaves before the hub entries, so nothing is sent for the hub moniker when the current
      // entry could not be added.
      return result;
    }
    CX_LOG(kPivexcallbackSource, 4,
           "Added to output %s sequence data info list, the new sequence name and current sequence number : %llu for "
           "moniker %s.",
           name, static_cast<unsigned long long>(record.currentSequence), m_sCurMoniker.c_str());
  }
  if (m_bHubMoniker) {
    if (record.hubSequence != 0) {
      CX_LOG(kPivexcallbackSource, 4, "Going to set the hub sequence name and sequence number for the hub moniker");
      cx::CKorPtr<tfx::ISequenceData> entry;
      result = MakeEntry(m_sHubMoniker, record.hubSequence, "HubDefs", entry);
      if (result >= 0) result = AddSequenceDataToOutput(entry.get());
      if (result < 0) {
        CX_LOG(kPivexcallbackSource, 2, "Failed to add HubDef sequence data info to the hub moniker (error=0x%08X)",
               static_cast<unsigned>(result));
        SetError(4);
      } else {
        CX_LOG(kPivexcallbackSource, 4,
               "Added to output HubDef sequence data info list, the new hub sequence name and hub sequence number : "
               "%llu for moniker %s.",
               static_cast<unsigned long long>(record.hubSequence), m_sHubMoniker.c_str());
      }
    }
    if (record.currentSequence != 0) {
      CX_LOG(kPivexcallbackSource, 4, "Going to set the current sequence name and sequence number for the hub moniker");
      cx::CKorPtr<tfx::ISequenceData> entry;
      // The hub moniker carries both numbers, told apart by the entry name: "HubDefs" above and
      // "CurDefs" here.
      result = MakeEntry(m_sHubMoniker, record.currentSequence, "CurDefs", entry);
      if (result >= 0) {
        result = AddSequenceDataToOutput(entry.get());
        if (result < 0) {
          CX_LOG(kPivexcallbackSource, 2, "Failed to add CurDef sequence data info to the hub moniker . (error=0x%08X)",
                 static_cast<unsigned>(result));
          SetError(4);
        } else {
          CX_LOG(kPivexcallbackSource, 4,
                 "Added to output HubDef sequence data info list, the new current sequence name and current sequence "
                 "number : %llu for hub moniker %s.",
                 static_cast<unsigned long long>(record.currentSequence), m_sHubMoniker.c_str());
        }
      }
    }
  }
  return result;
}

KORCXRESULT CPIVEXCallback::AddSequenceDataToOutput(tfx::ISequenceData* entry) {
  Trace trace("AddSequenceDataToOutput");
  // The list is made on first use and kept, so the entries of later calls are added behind the
  // earlier ones. After a failed creation the next call tries again.
  if (!m_spOutputSequenceList) {
    m_spOutputSequenceList.Attach(CreateIndexValueCollectionObject());
    if (!m_spOutputSequenceList) CX_LOG(kPivexcallbackSource, 2, "Error in CreateIVCObject. Exiting");
  }
  // The first test guards against a null list when the creation just above has failed.
  if (m_spOutputSequenceList && m_spOutputSequenceList->AddValue(static_cast<const cx::IKorBase*>(entry)))
    return KORCX_S_OK;
  CX_LOG(kPivexcallbackSource, 2, "Failed to set sequence data in output sequence data list");
  SetError(4);
  // The constant doesn't fit a signed 32-bit number, hence the cast. Its top bit is set, so the
  // result is negative and the callers' tests for less than 0 see a failure.
  return static_cast<KORCXRESULT>(0x80012000u);
}

KORCXRESULT CPIVEXCallback::AddComponentToOutput(const SequenceRecord& record) {
  Trace trace("AddComponentToOutput");
  // Without a hub version there is nothing new to say about the component, and that counts as
  // success.
  if (record.hubVersion.empty()) return KORCX_S_OK;
  cx::CKorPtr<tfx::IComponent> component;
  KORCXRESULT r = m_ComponentLoader.CreateObject(tfx::IID_Component, tfx::IID_Component, component.out());
  if (r < 0 || !component) {
    // A missing object with a success code must not be returned as success, so it gets a failure
    // code before it is logged.
    if (r >= 0) r = KORCX_E_MODULE;
    CX_LOG(kPivexcallbackSource, 2, "Failed to output component data with new Hub version: %s for moniker %s. (error=0x%08X)",
           record.hubVersion.c_str(), m_sComponentMoniker.c_str(), static_cast<unsigned>(r));
    SetError(4);
    return r;
  }
  // The member points to the same object, so the values set below show up in the output. A later
  // call puts a new component in its place.
  m_spOutputComponent = component.get();
  if (m_spInputComponent) {
    component->SetId(m_spInputComponent->GetId());
    cx::IKorBase* property = nullptr;
    // The getter hands over a reference, which is released after the setter has had the object.
    if (m_spInputComponent->GetProperty1(&property)) component->SetProperty1(property);
    if (property) property->Release();
    // Reset before each further getter; otherwise a getter that leaves the pointer alone would
    // cause the previous property to be released twice.
    property = nullptr;
    if (m_spInputComponent->GetProperty2(&property)) component->SetProperty2(property);
    if (property) property->Release();
    property = nullptr;
    if (m_spInputComponent->GetProperty3(&property)) component->SetProperty3(property);
    if (property) property->Release();
    component->SetNumber(m_spInputComponent->GetNumber());
  }
  cx::CKorPtr<cx::IString> version;
  version.Attach(CreateStringObject(record.hubVersion.c_str()));
  // If the string could not be made, the component goes out without the new version and the method
  // still reports success.
  if (version) component->SetVersion(version.get());
  CX_LOG(kPivexcallbackSource, 4, "Added to output component data, the new Hub version: %s for moniker %s.",
         record.hubVersion.c_str(), m_sComponentMoniker.c_str());
  return KORCX_S_OK;
}

KORCXRESULT CPIVEXCallback::RequestFullDefinitions() {
  Trace trace("RequestFullDefinitions");
  SequenceRecord record;
  // Error values in place of real numbers are how a full set is asked for; PostPackage calls this
  // after a failed post step in either path.
  record.currentSequence = SEQUENCE_ERROR_VALUE;
  // Only the hub component also marks its hub number and version as failed.
  if (m_bHubMoniker) {
    record.hubSequence = SEQUENCE_ERROR_VALUE;
    record.hubVersion = kMicroDefsError;
  }
  SetSequenceData(record);
  return AddComponentToOutput(record);
}

}  // namespace pivexcallback
