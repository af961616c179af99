/*
 * Turns an engine notification into a call of the matching virtual handler and passes the
 * handler's outputs back. OnNotify stores the metadata text, lets the derived class read its
 * parameters, and dispatches by event only when both succeed; it then puts the outputs into the
 * collection and drops them. Initialize prepares the definitions utilities once and can be called
 * again after a failure. Both classes share m_dwSessionResult, which SetResultCode overwrites and
 * which the engine receives as the answer to the post-package event.
 */
#include "defcallback/pivex/callbackbase.h"

#include <cctype>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "defcallback/pivex/metadata.h"
#include "src/cx_util/debuglog.h"

namespace pivexcallback {
namespace {
constexpr const char* kBaseSource = "definitionscallback";
constexpr const char* kTfxSource = "definitionstfxcallback";

// Indexed by result class, so the order of the entries is the mapping: class 3 gives 0x00011003,
// and classes 4 and 8 both give 0x80012000.
constexpr uint32_t kClassCodes[] = {0x00011000, 0x00011001, 0x00011002, 0x00011003, 0x80012000,
                                    0x80012001, 0x80012002, 0x80012003, 0x80012000};

// Returns null for an event it does not know; OnNotify then logs the number instead.
const char* EventName(int32_t event) {
  switch (event) {
    case tfx::ComponentSyncEvent: return "ComponentSyncEvent";
    case tfx::PreSessionEvent: return "PreSessionEvent";
    case tfx::PostSessionEvent: return "PostSessionEvent";
    case tfx::PrePackageEvent: return "PrePackageEvent";
    case tfx::PostPackageEvent: return "PostPackageEvent";
    default: return nullptr;
  }
}

// The callback's utilities object: a set refused in the store's incoming
// directory (not newer than the set in use) is a warning of the callback's
// log, where the update session's other outcomes are.
class CCallbackDefUtils : public CDefUtils {
 public:
  using CDefUtils::CDefUtils;
  void OnIncomingSetRefused(const std::string& refused, const std::string& newest) override {
    CX_LOG(kBaseSource, 3,
           "Refused the definitions %s in the incoming directory: not newer than the definitions in use, %s",
           refused.c_str(), newest.c_str());
  }
};

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

uint32_t EngineCodeOfClass(uint32_t resultClass) {
  // The bound follows the table's size, so an added entry is accepted without a change here. Class
  // 9 and above get 0x00011000, the same code as class 0.
  return resultClass < sizeof kClassCodes / sizeof kClassCodes[0] ? kClassCodes[resultClass] : 0x00011000;
}

CDefinitionsCallback::~CDefinitionsCallback() = default;

// The flag is set only after the last step, so a failed call can be repeated and starts over with
// a new utilities object. After a success, later calls return at once: the content type,
// configuration file and platform must be in their members before then, as later changes are not
// picked up.
bool CDefinitionsCallback::Initialize() {
  CX_LOG(kBaseSource, 4, "Enter Initialize()");
  if (m_bInitialized) return true;
  CX_LOG(kBaseSource, 4, "Initialize DefUtils");
  try {
    m_pDefUtils =
        std::make_unique<CCallbackDefUtils>(m_sConfigFile.empty() ? kDefaultDefUtilsConfig : m_sConfigFile.c_str());
  } catch (const std::bad_alloc&) {
    // When the allocation throws, the pointer still holds the object of an earlier failed attempt;
    // the reset makes DefUtils() return null instead of that one.
    m_pDefUtils.reset();
    CX_LOG(kBaseSource, 2, "Failed to create CDefUtils object");
    SetResultCode(4);
    return false;
  }
  CX_LOG(kBaseSource, 4, "InitBase");
  if (!m_pDefUtils->InitBase(m_sContentType.c_str())) {
    // This overload takes the cause from the utilities object's m_LastResult, so it is called
    // directly after the step that failed.
    ReportDefUtilsError("DefUtils->InitBase failed.", 4);
    return false;
  }
  CX_LOG(kBaseSource, 4, "InitDefsPlatform");
  if (!m_pDefUtils->InitDefsPlatform(static_cast<int>(m_dwDefsPlatform))) {
    ReportDefUtilsError("DefUtils->InitDefsPlatform failed.", 4);
    return false;
  }
  if (!m_pDefUtils->SetDoAuthenticationCheck(false)) {
    ReportDefUtilsError("DefUtils->SetDoAuthenticationCheck failed.", 4);
    return false;
  }
  // Replaces the code an earlier failed attempt may have left with the member's starting value,
  // which is also the code of class 3.
  m_dwSessionResult = 0x00011003;
  m_bInitialized = true;
  CX_LOG(kBaseSource, 4, "Exit Initialize()");
  return true;
}

// Both setters write the same member, so the last call of either decides the session result.
void CDefinitionsCallback::SetResultCode(uint32_t resultClass) { m_dwSessionResult = EngineCodeOfClass(resultClass); }
void CDefinitionsCallback::SetErrorCode(uint32_t resultClass) { m_dwSessionResult = EngineCodeOfClass(resultClass); }

// Two results are involved: the detailed one of the utilities goes only to the log, while
// resultClass becomes the code kept for the engine. The name buffer starts empty so that the log
// line stays valid if no text is written.
void CDefinitionsCallback::ReportDefUtilsError(const char* message, uint32_t resultClass, DuResult result) {
  char name[256] = "";
  CDefUtils::GetResultText(result, name, sizeof name);
  CX_LOG(kBaseSource, 2, "%s dr = %d. %s", message, static_cast<int>(result), name);
  SetResultCode(resultClass);
}

void CDefinitionsCallback::ReportDefUtilsError(const char* message, uint32_t resultClass) {
  // Without a utilities object there is no last result to read, so DU_E_GENERAL stands in.
  ReportDefUtilsError(message, resultClass, m_pDefUtils ? m_pDefUtils->m_LastResult : DU_E_GENERAL);
}

CDefinitionsTFXCallback::~CDefinitionsTFXCallback() = default;

KORCXRESULT CDefinitionsTFXCallback::OnNotify(int32_t event, cx::IKeyValueCollection* collection) {
  cx::Util::DebugLogging::SetModuleName("pivex");
  CX_LOG(kTfxSource, 4, "Enter OnNotify()");
  if (const char* name = EventName(event)) {
    CX_LOG(kTfxSource, 4, "%s", name);
  } else {
    CX_LOG(kTfxSource, 4, "Enter: nEventType %d", event);
  }
  KORCXRESULT result = KORCX_S_OK;
  try {
    // The order matters: ReadDebugParams fills m_sMetaData, from which ReadParams can then take
    // its parameters. If either fails, no handler runs.
    if (collection == nullptr || !ReadDebugParams(collection) || !ReadParams(collection)) {
      result = KORCX_E_INVALIDARG;
    } else {
      switch (event) {
        case tfx::ComponentSyncEvent: result = ComponentSync(collection); break;
        case tfx::PreSessionEvent: result = PreSession(collection); break;
        case tfx::PostSessionEvent: result = PostSession(collection); break;
        case tfx::PrePackageEvent: result = PrePackage(collection); break;
        case tfx::PostPackageEvent:
          // The handler's own return value is dropped. The engine gets the stored session result,
          // which may have been set during an earlier notification.
          PostPackage(collection);
          result = static_cast<KORCXRESULT>(m_dwSessionResult);
          break;
        // An unknown event is accepted, but only after its parameters were read, so bad metadata
        // fails here too.
        default: result = KORCX_S_OK; break;
      }
      // Outputs are handed back whatever the handler returned. A failure to store one replaces the
      // result, even the session result of a post-package event.
      if (m_spOutputSequenceList) {
        CX_LOG(kTfxSource, 4, "Set return data with key: tfx::SequenceDataListOutputCallbackKey");
        if (!collection->SetValue(tfx::SequenceDataListOutputCallbackKey, m_spOutputSequenceList.get())) {
          CX_LOG(kTfxSource, 2, "Error in SetValue(tfx::SequenceDataListOutputCallbackKey)");
          result = KORCX_E_MODULE;
        }
      }
      if (m_spOutputComponent) {
        CX_LOG(kTfxSource, 4, "Set return data with key: tfx::ComponentInfoOutputCallbackKey");
        if (!collection->SetValue(tfx::ComponentInfoOutputCallbackKey, m_spOutputComponent.get())) {
          CX_LOG(kTfxSource, 2, "Error in SetValue(tfx::ComponentInfoOutputCallbackKey)");
          result = KORCX_E_MODULE;
        }
      }
    }
  } catch (const std::bad_alloc& e) {
    CX_LOG(kTfxSource, 2, "Caught memory error: %s", e.what());
    result = KORCX_E_MODULE;
  } catch (const std::exception& e) {
    CX_LOG(kTfxSource, 2, "Caught exception: %s", e.what());
    result = KORCX_E_MODULE;
  }
  // The outputs live for one notification.
  m_spOutputSequenceList.Release();
  // Also reached after a caught exception, so an output left by a failed handler is not handed
  // back with the next notification.
  m_spOutputComponent.Release();
  CX_LOG(kTfxSource, 4, "Exit OnNotify()");
  return result;
}

bool CDefinitionsTFXCallback::ReadDebugParams(cx::IKeyValueCollection* collection) {
  CX_LOG(kTfxSource, 4, " Start reading debug params");
  cx::IKorBase* object = nullptr;
  if (collection->GetValue(tfx::MetaDataInputCallbackKey, object) && object != nullptr) {
    cx::CKorPtr<cx::IKorBase> held;
    held.Attach(object);
    cx::CKorPtr<cx::IMemory> memory;
    if (held->QueryInterface(cx::IID_Memory, memory.out()) >= 0 && memory && memory->GetMemory() != nullptr) {
      // Copies by explicit size, so the block needs no terminator and the text no longer depends
      // on the memory object.
      m_sMetaData.assign(static_cast<const char*>(memory->GetMemory()), memory->GetSize());
      CX_LOG(kTfxSource, 4, "Completed");
      return true;
    }
  }
  CX_LOG(kTfxSource, 4, "Unable to retrieve meta data");
  SetResultCode(4);
  return false;
}

// Empty metadata returns before anything is touched: the caller's value stays, nothing is logged
// and no result code is set. Otherwise the value is cleared first, so a missing parameter leaves
// it empty. The other two overloads build on this one.
bool CDefinitionsTFXCallback::GetMetaDataParam(const std::string& metadata, uint32_t id, std::string* value,
                                               bool reportFailure) {
  if (metadata.empty()) return false;
  value->clear();
  CX_LOG(kTfxSource, 4, "GetMetaDataParam helper start with dwParam: %d", static_cast<int>(id));
  if (FindMetaDataValue(metadata, id, value)) return true;
  if (reportFailure) {
    const char* name = MetaDataParamName(id);
    // The fallback to "" is needed because Upper takes a std::string, which cannot be made from a
    // null name.
    CX_LOG(kTfxSource, 2, "Unable to retrieve param %s", Upper(name ? name : "").c_str());
    SetResultCode(4);
  }
  return false;
}

bool CDefinitionsTFXCallback::GetMetaDataParam(const std::string& metadata, uint32_t id, bool* value,
                                               bool reportFailure) {
  std::string text;
  if (!GetMetaDataParam(metadata, id, &text, reportFailure)) return false;
  // A value other than true or false also returns false, but without a log line or result code,
  // and *value stays as it was.
  return ParseMetaDataBool(text, value);
}

// Fails only when the text is not found. The conversion itself has no failure, so "abc" yields 0
// and true.
bool CDefinitionsTFXCallback::GetMetaDataParam(const std::string& metadata, uint32_t id, uint32_t* value,
                                               bool reportFailure) {
  CX_LOG(kTfxSource, 4, "GetMetaDataParam DWORD version start, sMetaData is %s, dwParam is %d", metadata.c_str(),
         static_cast<int>(id));
  std::string text;
  if (!GetMetaDataParam(metadata, id, &text, reportFailure)) {
    CX_LOG(kTfxSource, 2, "Failure in extracting the value as a string");
    return false;
  }
  CX_LOG(kTfxSource, 4, "Succeeded in extracting the value as a string: %s", text.c_str());
  *value = ParseMetaDataNumber(text);
  CX_LOG(kTfxSource, 4, "The value converted to DWORD is %d", static_cast<int>(*value));
  return true;
}

}  // namespace pivexcallback
