// The two bases of the definitions callback: CDefinitionsCallback owns the
// definitions utilities object, prepares it once and keeps the session
// result the engine receives (result classes mapped to engine codes);
// CDefinitionsTFXCallback binds it to the engine: OnNotify's dispatch by
// event, the notification's metadata text and its named parameters, and the
// two outputs handed back in the notification's collection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "definitions/defutils.h"
#include "sdk/cx/include/cx_loader"
#include "sdk/tfx/include/tfx_interfaces.h"

class IContentUpdateCallback {
 public:
  virtual ~IContentUpdateCallback() = default;
};

namespace pivexcallback {

inline constexpr const char* kDefaultDefUtilsConfig = "/etc/korvalis/defutils.conf";

// The engine code of a result class (0 to 8; another class 0x00011000).
uint32_t EngineCodeOfClass(uint32_t resultClass);

class CDefinitionsCallback : public IContentUpdateCallback {
 public:
  CDefinitionsCallback() = default;
  ~CDefinitionsCallback() override;

  virtual bool Initialize();
  virtual void SetResultCode(uint32_t resultClass);
  virtual void SetErrorCode(uint32_t resultClass);

  void ReportDefUtilsError(const char* message, uint32_t resultClass, DuResult result);
  void ReportDefUtilsError(const char* message, uint32_t resultClass);

  uint32_t SessionResult() const { return m_dwSessionResult; }
  CDefUtils* DefUtils() const { return m_pDefUtils.get(); }

 protected:
  std::unique_ptr<CDefUtils> m_pDefUtils;
  std::string m_sContentType;
  std::string m_sConfigFile;
  uint32_t m_dwDefsPlatform = 0;
  bool m_bInitialized = false;
  uint32_t m_dwSessionResult = 0x00011003;
};

class CDefinitionsTFXCallback : public CDefinitionsCallback, public tfx::ICallbackHandler {
 public:
  CDefinitionsTFXCallback() = default;
  ~CDefinitionsTFXCallback() override;

  KORCXRESULT OnNotify(int32_t event, cx::IKeyValueCollection* collection) override;
  virtual KORCXRESULT ComponentSync(cx::IKeyValueCollection*) { return KORCX_S_OK; }
  virtual KORCXRESULT PreSession(cx::IKeyValueCollection*) { return KORCX_S_OK; }
  virtual KORCXRESULT PrePackage(cx::IKeyValueCollection*) { return KORCX_S_OK; }
  virtual KORCXRESULT PostPackage(cx::IKeyValueCollection*) { return KORCX_S_OK; }
  virtual KORCXRESULT PostSession(cx::IKeyValueCollection*) { return KORCX_S_OK; }
  virtual bool ReadParams(cx::IKeyValueCollection* collection) = 0;

  bool ReadDebugParams(cx::IKeyValueCollection* collection);
  bool GetMetaDataParam(const std::string& metadata, uint32_t id, std::string* value, bool reportFailure);
  bool GetMetaDataParam(const std::string& metadata, uint32_t id, bool* value, bool reportFailure);
  bool GetMetaDataParam(const std::string& metadata, uint32_t id, uint32_t* value, bool reportFailure);

  const std::string& MetaData() const { return m_sMetaData; }

 protected:
  std::string m_sMetaData;
  cx::CKorPtr<cx::IIndexValueCollection> m_spOutputSequenceList;
  cx::CKorPtr<tfx::IComponent> m_spOutputComponent;
};

}  // namespace pivexcallback
