// The engine's side of the definitions callback contract, shared by every
// driver of libpivexcallback (the engine stand-in's session, the update
// client vel, tfxsim): the library loaded from the product library
// directory, callback objects made through OBJID_DEFSCALLBACK, and one
// notification at a time with the engine's objects under their keys, the
// callback's outputs read back from the same collection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/cx/include/cx_loader"
#include "sdk/tfx/include/tfx_interfaces.h"

namespace tfxstandin {

// One entry of the output sequence data list.
struct SequenceOutput {
  std::string moniker;
  std::string name;
  uint64_t number = 0;
};

// What the callback answered to one notification.
struct NotifyAnswer {
  KORCXRESULT result = 0;
  std::vector<SequenceOutput> sequences;  // key 13, in list order
  bool component = false;                 // key 12 held a component
  std::string componentMoniker, componentVersion;
};

// The engine's objects a notification hands the callback; null ones are left out.
struct NotifyInput {
  tfx::IComponent* component = nullptr;            // key 1
  cx::IIndexValueCollection* sequences = nullptr;  // key 3
  tfx::IPackageUpdateInfo* package = nullptr;      // key 4
  const std::string* metadata = nullptr;           // key 6, as a memory object
};

// "libpivexcallback.so" of the product library directory, opened under the
// loader's ownership checks. Callback objects must be released before it is.
class CallbackLibrary {
 public:
  bool Load(std::string* error);
  // A new callback object (tfx::ICallbackHandler), made with the module
  // lifetime manager when one is given; null with a reason.
  cx::CKorPtr<tfx::ICallbackHandler> Create(cx::IModuleLifetimeMgr* manager, std::string* error);
  // The library's live-object count, -1 when it does not export one.
  int32_t ObjectCount();
  cx::CDynaLib& Library() { return module_.Library(); }

 private:
  cx::CKorInterfaceModule module_;
  bool loaded_ = false;
};

// Sends one notification and reads the outputs back.
NotifyAnswer Notify(tfx::ICallbackHandler* handler, int32_t event, const NotifyInput& input);

// "ComponentSync", "PreSession", "PostSession", "PrePackage", "PostPackage" or "Event".
const char* EventName(int32_t event);

// New engine objects with one reference.
cx::CKorPtr<tfx::IComponent> NewComponent(const std::string& moniker, const std::string& version);
cx::CKorPtr<tfx::ISequenceData> NewSequenceData(const std::string& moniker, uint64_t number);
cx::CKorPtr<cx::IIndexValueCollection> NewSequenceList();
cx::CKorPtr<tfx::IPackageUpdateInfo> NewPackageInfo(tfx::ISequenceData* sequence, const std::string& fileName);

}  // namespace tfxstandin
