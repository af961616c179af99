/*
 * Loads the callback library, makes callback objects from it and carries one notification at a
 * time to them and back. CallbackLibrary loads on first use and goes through the library's
 * factory; Notify packs the inputs into a new collection, calls the handler and has ReadOutputs
 * copy the answer out of that collection. The New... functions build the objects a driver passes
 * in, and they give a null pointer when memory runs out.
 */
#include "standins/tfx/defs/callbackdriver.h"

#include <new>

#include "src/cx_util/collectionitems.h"
#include "src/foundry/ivcimpl.h"
#include "src/foundry/kvcimpl.h"
#include "src/foundry/memoryimpl.h"
#include "standins/tfx/engineobjects.h"
#include "standins/tfx/session.h"

namespace tfxstandin {
namespace {

constexpr char kCallbackLibrary[] = "libpivexcallback.so";

// A foundation object made in this process, as interface I (null when out of memory).
template <class I>
cx::CKorPtr<I> NewFoundation(cx::IKorBase* (*create)(), const _KORCXGUID& iid) {
  cx::CKorPtr<I> typed;
  typed.Attach(cx::TakeObjectAs<I>(create(), iid));
  return typed;
}

// Entries that do not offer ISequenceData are skipped without an error, so the answer can be
// shorter than the list. Names and versions are copied into strings and stay valid after the
// collection is gone.
void ReadOutputs(cx::IKeyValueCollection* collection, NotifyAnswer* answer) {
  cx::CKorPtr<cx::IIndexValueCollection> list;
  list.Attach(cx::KeyedListOf(collection, tfx::SequenceDataListOutputCallbackKey));
  for (unsigned i = 0; list && i < list->GetCount(); ++i) {
    cx::CKorPtr<tfx::ISequenceData> entry;
    entry.Attach(cx::IndexedObjectAs<tfx::ISequenceData>(list, i, tfx::IID_SequenceData));
    if (!entry) continue;
    const char* name = entry->GetName();
    answer->sequences.push_back({MonikerOf(*entry->GetId()), name ? name : "", entry->GetSequenceNumber()});
  }
  cx::CKorPtr<tfx::IComponent> component;
  component.Attach(
      cx::KeyedObjectAs<tfx::IComponent>(collection, tfx::ComponentInfoOutputCallbackKey, tfx::IID_Component));
  if (component) {
    const char* version = component->GetVersionText();
    // The flag tells a component with an empty version from no component at all; InstalledFrom
    // depends on that difference.
    answer->component = true;
    answer->componentMoniker = MonikerOf(*component->GetId());
    answer->componentVersion = version ? version : "";
  }
}

}  // namespace

// Calls after a success return at once. loaded_ is set only on success, so a failed load is tried
// again by the next call.
bool CallbackLibrary::Load(std::string* error) {
  if (loaded_) return true;
  const std::string path = cx::ModulePath("", kCallbackLibrary);
  if (module_.Load(path.c_str()) != KORCX_S_OK) {
    *error = "cannot load " + path;
    return false;
  }
  loaded_ = true;
  return true;
}

cx::CKorPtr<tfx::ICallbackHandler> CallbackLibrary::Create(cx::IModuleLifetimeMgr* manager, std::string* error) {
  cx::CKorPtr<tfx::ICallbackHandler> handler;
  if (!Load(error)) return handler;
  cx::CKorPtr<cx::IKorFactory2> factory;
  KORCXRESULT r = module_.FactoryEntry()(tfx::OBJID_DEFSCALLBACK, factory.out());
  // A success code without a factory is treated as a failure as well, because the pointer is used
  // right below.
  if (r < 0 || !factory) {
    *error = "GetCXFactory " + std::to_string(r);
    return handler;
  }
  r = factory->CreateInstance(tfx::IID_CallbackHandler, handler.out(), manager);
  if (r < 0 || !handler) {
    // Cleared so that a failing call gives the caller null even if it left something in the
    // pointer; callers test only the pointer.
    handler.Release();
    *error = "CreateInstance " + std::to_string(r);
  }
  return handler;
}

int32_t CallbackLibrary::ObjectCount() { return module_.CountEntry() ? module_.CountEntry()() : -1; }

// Each call uses its own collection, so outputs of an earlier event cannot be read as answers to
// this one. KORCX_E_OUTOFMEMORY from the early returns means the handler was not called; a null
// handler gives it too.
NotifyAnswer Notify(tfx::ICallbackHandler* handler, int32_t event, const NotifyInput& input) {
  NotifyAnswer answer;
  auto collection = NewFoundation<cx::IKeyValueCollection>(cx::Foundation::CKeyValueCollectionImpl::CreateObject,
                                                           cx::IID_KeyValueCollection);
  if (!handler || !collection) {
    answer.result = KORCX_E_OUTOFMEMORY;
    return answer;
  }
  // Leaves the key unset for a null object, so the handler finds no entry instead of an empty one.
  auto put = [&](unsigned key, const cx::IKorBase* object) {
    if (object) collection->SetValue(key, object);
  };
  put(tfx::ComponentInputCallbackKey, input.component);
  put(tfx::SequenceDataListInputCallbackKey, input.sequences);
  put(tfx::PackageUpdateInfoInputCallbackKey, input.package);
  if (input.metadata) {
    auto memory = NewFoundation<cx::IMemory>(cx::Foundation::CMemoryImpl::CreateObject, cx::IID_Memory);
    if (!memory) {
      answer.result = KORCX_E_OUTOFMEMORY;
      return answer;
    }
    memory->SetMemory(input.metadata->data(), static_cast<uint32_t>(input.metadata->size()));
    put(tfx::MetaDataInputCallbackKey, memory.get());
  }
  answer.result = handler->OnNotify(event, collection.get());
  // Outputs are read even when the handler failed, because RunPackage looks in a failed
  // PostPackage answer for the request for full definitions.
  ReadOutputs(collection.get(), &answer);
  return answer;
}

const char* EventName(int32_t event) {
  switch (event) {
    case tfx::ComponentSyncEvent: return "ComponentSync";
    case tfx::PreSessionEvent: return "PreSession";
    case tfx::PostSessionEvent: return "PostSession";
    case tfx::PrePackageEvent: return "PrePackage";
    case tfx::PostPackageEvent: return "PostPackage";
    default: return "Event";
  }
}

cx::CKorPtr<tfx::IComponent> NewComponent(const std::string& moniker, const std::string& version) {
  CComponent* component = new (std::nothrow) CComponent();
  cx::CKorPtr<tfx::IComponent> ref(component);
  // With no memory the null pointer is passed on as it is, and Notify then leaves the component
  // out of the collection.
  if (component) {
    _KORCXGUID id{};
    ParseMonikerText(moniker, &id);
    component->SetId(&id);
    component->SetVersionText(version);
  }
  return ref;
}

cx::CKorPtr<tfx::ISequenceData> NewSequenceData(const std::string& moniker, uint64_t number) {
  CSequenceData* entry = new (std::nothrow) CSequenceData();
  cx::CKorPtr<tfx::ISequenceData> ref(entry);
  if (entry) {
    _KORCXGUID id{};
    ParseMonikerText(moniker, &id);
    entry->SetId(&id);
    entry->SetSequenceNumber(number);
  }
  return ref;
}

cx::CKorPtr<cx::IIndexValueCollection> NewSequenceList() {
  return NewFoundation<cx::IIndexValueCollection>(cx::Foundation::CIndexValueCollectionImpl::CreateObject,
                                                  cx::IID_IndexValueCollection);
}

cx::CKorPtr<tfx::IPackageUpdateInfo> NewPackageInfo(tfx::ISequenceData* sequence, const std::string& fileName) {
  CPackageUpdateInfo* info = new (std::nothrow) CPackageUpdateInfo();
  cx::CKorPtr<tfx::IPackageUpdateInfo> ref(info);
  if (info) info->SetPackage(sequence, fileName);
  return ref;
}

}  // namespace tfxstandin
