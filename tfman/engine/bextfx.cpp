#include "tfman/engine/bextfx.h"

#include <cstdio>

#include "base/registry/registry.h"
#include "sdk/tfx/include/tfx_dataloader.h"
#include "sdk/tfx/include/tfx_interfaces.h"

namespace bex::tfx {

Cbextfx::Cbextfx(const std::string& workingPath, const std::string& libraryPath, const std::string& downloadPath,
                 IDebugLog* log, const std::string& certificatePath, const std::string& certificateFile)
    : m_VeltfxWorkingPath(workingPath),
      m_VeltfxLibraryPath(libraryPath),
      m_VeltfxDownloadPath(downloadPath),
      m_CertificatePath(certificatePath),
      m_CertificateFile(certificateFile),
      log_(log) {}

void Cbextfx::LogError(const char* text) const {
  if (log_) log_->Log(3, "bex::tfx::Cbextfx", text);
}

void Cbextfx::LogCode(const char* text, int32_t code) const {
  char line[256];
  std::snprintf(line, sizeof line, "%s%x", text, static_cast<unsigned>(code));
  LogError(line);
}

int32_t Cbextfx::RunSession(uint32_t controlFlag) {
  if (m_VeltfxWorkingPath.empty()) {
    LogError("m_VeltfxWorkingPath is empty!");
    return KORCX_E_INVALIDARG;
  }
  if (m_VeltfxLibraryPath.empty()) {
    LogError("m_VeltfxLibraryPath is empty!");
    return KORCX_E_INVALIDARG;
  }
  if (m_VeltfxDownloadPath.empty()) {
    LogError("m_VeltfxDownloadPath is empty!");
    return KORCX_E_INVALIDARG;
  }
  if (controlFlag >= 3) {
    LogError(("Invalid control flag: " + std::to_string(controlFlag)).c_str());
    return KORCX_E_INVALIDARG;
  }

  // Declaration order is release order reversed: every object goes before
  // the loader that opened its library.
  ::tfx::EngineLoader sessionLoader;
  sessionLoader.SetRequestedDirectory(m_VeltfxLibraryPath);
  cx::CKorPtr<::tfx::IUpdateSession> session;
  KORCXRESULT r = sessionLoader.CreateObject(::tfx::OBJID_UpdateSession, ::tfx::IID_UpdateSession, session.out());
  if (r < 0) {
    LogCode("Failed to create ::tfx::IUpdateSession object, error code: 0x", r);
    return r;
  }
  if (!session) {
    LogError("pUpdateSession is NULL!");
    return KORCX_E_MODULE;
  }

  cx::CKorPtr<cx::IKeyValueCollection> parameters;
  r = objects_.CreateKVCObject(&parameters, log_);
  if (r < 0) {
    LogCode("Failed to create KVC object, error code: 0x", r);
    return r;
  }

  ::tfx::EngineLoader storeLoader;
  storeLoader.SetRequestedDirectory(m_VeltfxLibraryPath);
  cx::CKorPtr<::tfx::IDataStoreAccess> store;
  r = storeLoader.CreateObject(::tfx::OBJID_DataStoreAccess, ::tfx::IID_DataStoreAccess, store.out());
  if (r < 0) {
    LogCode("Failed to create ::tfx::IDataStoreAccess object, error code: 0x", r);
    return r;
  }
  if (!store) {
    LogError("pDSA is NULL!");
    return KORCX_E_MODULE;
  }

  // A new string object holding `text` under `key` (the collection keeps
  // its own reference); `failure` is logged when it cannot be made. The
  // download path goes in through SetString, the others through SetStringA.
  auto putText = [&](unsigned key, const std::string& text, bool ansi, const char* failure) {
    cx::CKorPtr<cx::IString> value;
    const KORCXRESULT made = objects_.CreateStringObject(&value, log_);
    if (made < 0) {
      LogCode(failure, made);
      return made;
    }
    if (ansi) value->SetStringA(text.c_str());
    else value->SetString(text.c_str());
    parameters->SetValue(key, static_cast<const cx::IKorBase*>(value.get()));
    return made;
  };
  r = putText(::tfx::WorkingPathKey, m_VeltfxWorkingPath, true, "Failed to create String object - 0, error code: 0x");
  if (r < 0) return r;
  parameters->SetValue(::tfx::ClientIdKey, ::tfx::SessionClientId);
  if (!m_CertificatePath.empty()) {
    r = putText(::tfx::CABundlePathKey, m_CertificatePath, true,
                "Unable to create string object for Certificate Path, error code: 0x");
    if (r < 0) return r;
  }
  if (!m_CertificateFile.empty()) {
    r = putText(::tfx::CABundleFileKey, m_CertificateFile, true,
                "Unable to create string object for Certificate File, error code: 0x");
    if (r < 0) return r;
  }
  r = putText(::tfx::DownloadPathKey, m_VeltfxDownloadPath, false, "Failed to create String object - 1, error code: 0x");
  if (r < 0) return r;

  parameters->SetValue(::tfx::SettingsRequestKey, true);
  r = store->GetData(parameters);
  if (r < 0) {
    LogCode("Failed to get data from ::tfx::IDataStoreAccess object - 0, error code: 0x", r);
    return r;
  }
  parameters->SetValue(::tfx::ServersKey, true);
  r = store->GetData(parameters);
  if (r < 0) {
    LogCode("Failed to get data from ::tfx::IDataStoreAccess object - 1, error code: 0x", r);
    return r;
  }

  r = putText(::tfx::LibraryPathKey, m_VeltfxLibraryPath, true, "Failed to create String object - 2, error code: 0x");
  if (r < 0) return r;
  parameters->SetValue(::tfx::ControlFlagKey, static_cast<unsigned>(controlFlag));

  r = session->Run(parameters);
  if (r < 0) LogCode("Failed to run session, error code: 0x", r);
  return r;
}

std::string ProductRootText(const char* name) {
  HKEY key = 0;
  if (RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard", 0, 0, &key) != 0) return "";
  char buffer[4097] = {};
  DWORD length = sizeof buffer - 1;
  DWORD type = 0;
  std::string text;
  if (RegQueryValueExUtf8(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &length) == 0 &&
      IsRegStringType(type))
    text = buffer;
  RegCloseKey(key);
  return text;
}

}  // namespace bex::tfx
