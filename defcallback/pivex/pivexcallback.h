// The definitions callback object the update engine drives around a
// definitions package: it reports the installed sequence data and the
// binary hub's version (ComponentSync), prepares the store's directories and
// names them to the engine's process (PrePackage), installs the package
// whole or as micro-definitions through the definitions utilities and
// reports what is installed now (PostPackage, taken in pairs for
// micro-definitions).
#pragma once

#include <cstdint>
#include <string>

#include "defcallback/pivex/callbackbase.h"
#include "sdk/tfx/include/tfx_dataloader.h"
#include "src/cx_util/cxbaseimpl.h"

namespace pivexcallback {

// Sequence data of the installed definitions as the engine sees them.
struct SequenceRecord {
  uint64_t currentSequence = 0;
  uint64_t hubSequence = 0;
  std::string hubVersion;
};

inline constexpr uint64_t SEQUENCE_ERROR_VALUE = 1;

class CPIVEXCallback : public CDefinitionsTFXCallback, public IKorCXBaseImpl<cx::CKorThreadSafeRefCount> {
 public:
  CPIVEXCallback() = default;
  ~CPIVEXCallback() override;

  bool Initialize() override;
  KORCXRESULT ComponentSync(cx::IKeyValueCollection* collection) override;
  KORCXRESULT PrePackage(cx::IKeyValueCollection* collection) override;
  KORCXRESULT PostPackage(cx::IKeyValueCollection* collection) override;
  bool ReadParams(cx::IKeyValueCollection* collection) override;

  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override;
  int32_t AddRef() const override;
  int32_t Release() const override;
  virtual cx::IModuleLifetimeMgr* GetModuleManager() const { return m_spModuleManager.get(); }
  virtual void SetModuleManager(cx::IModuleLifetimeMgr* manager) { m_spModuleManager = manager; }
  virtual KORCXRESULT AttachModuleManager(cx::IModuleLifetimeMgr* manager);
  virtual void SetError(uint32_t resultClass) { SetResultCode(resultClass); }
  virtual void SetStatus(uint32_t resultClass) { SetErrorCode(resultClass); }

  static std::string CreateDeltaDirEnvVariableName(const std::string& contentType, const std::string& middle);

  // State read by tests.
  bool IsHubComponent() const { return m_bHubMoniker; }
  bool IsFullDefinitions() const { return m_bFullDefs; }
  const std::string& ConfigFile() const { return m_sConfigFile; }
  const std::string& CurrentMoniker() const { return m_sCurMoniker; }

 private:
  KORCXRESULT GetTrueSequenceData(SequenceRecord* record, bool authenticate, bool useLastUpdateStatus);
  KORCXRESULT GetSequenceData(cx::IKeyValueCollection* collection, SequenceRecord* record);
  KORCXRESULT SetSequenceData(const SequenceRecord& record);
  KORCXRESULT AddSequenceDataToOutput(tfx::ISequenceData* entry);
  KORCXRESULT AddComponentToOutput(const SequenceRecord& record);
  KORCXRESULT RequestFullDefinitions();
  // A new sequence data entry with moniker, number and name; its result.
  KORCXRESULT MakeEntry(const std::string& moniker, uint64_t number, const char* name,
                        cx::CKorPtr<tfx::ISequenceData>& entry);
  void TakeSequenceNumber(tfx::ISequenceData* entry, SequenceRecord* record, bool asHub);

  tfx::ComponentLoader m_ComponentLoader;
  tfx::SequenceDataLoader m_SequenceDataLoader;
  cx::CKorPtr<tfx::IComponent> m_spInputComponent;
  std::string m_sComponentMoniker;
  std::string m_sCurMoniker;
  std::string m_sComponentVersion;
  std::string m_sHubMoniker;
  bool m_bHubMoniker = false;
  bool m_bDownloaded = false;
  bool m_bProcessPackage = true;
  std::string m_sPatchLibrary;
  bool m_bFullDefs = false;
  bool m_bCompSyncNoAuth = false;
  bool m_bCompSyncNoCheckIfHubFilesPresent = false;
  uint32_t m_dwCachedPostResult = 0;
  bool m_bPostResultCached = false;
  bool m_bLastUpdateStatus = true;
  bool m_bLastUpdateStatusQueried = false;
  SequenceRecord m_PackageSequence;
  SequenceRecord m_InstalledSequence;
  cx::CKorPtr<cx::IModuleLifetimeMgr> m_spModuleManager;
};

}  // namespace pivexcallback
