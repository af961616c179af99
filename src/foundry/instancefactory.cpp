/*
 * Keeps the registry that maps class ids to factories and makes objects through it. Its
 * constructor registers the library's seven classes, each creator function wrapped in a small
 * factory. Creation holds the lock shared, while registration and removal hold it exclusively, and
 * the table owns one reference to each factory in it. Static_Initialize and Static_Teardown count
 * their calls, so the first builds the one registry and the last lets it go. GetInstanceFactory
 * and CInstanceFactory_Factory give out that same object and fail while there is none.
 */
#include "src/foundry/instancefactory.h"

#include <boost/thread/exceptions.hpp>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "src/foundry/ivcimpl.h"
#include "src/foundry/kvcimpl.h"
#include "src/foundry/memoryimpl.h"
#include "src/foundry/streamimpl.h"
#include "src/foundry/stringimpl.h"

namespace cx::Foundation {

namespace {

constexpr const char* kInstancefactorySource = "src/foundry/cxinstancefactoryimpl";

// Makes a creator function usable as a factory.
class CFactory : public cx::CKorImpl<IKorFactory> {
 public:
  explicit CFactory(PFN_KORCX_CREATOR creator) : creator_(creator) {}
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override {
    if (!out) return KORCX_E_INVALIDARG;
    const IKorFactory* f = this;
    // Answers to the base interface and to IKorFactory; other ids lead to a null being passed to
    // Give.
    bool match = KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_KorFactory);
    return Give(match ? f : nullptr, out);
  }
  KORCXRESULT CreateInstance(const _KORCXGUID& iid, void** out) override {
    if (!out) return KORCX_E_INVALIDARG;
    *out = nullptr;
    cx::CKorPtr<IKorBase> object;
    // The pointer holds the new object for this call alone; what the caller keeps is the interface
    // that QueryInterface hands out. A creator that returns null is reported as out of memory.
    object.Attach(creator_());
    if (!object) return KORCX_E_OUTOFMEMORY;
    return object->QueryInterface(iid, out);
  }

 private:
  PFN_KORCX_CREATOR creator_;
};

// Initialise calls not yet matched by a teardown.
int32_t g_initCount = 0;

}  // namespace

// The one registry of the process, null before Static_Initialize and after Static_Teardown. It
// holds a reference of its own.
IInstanceFactory* CInstanceFactoryImpl::m_pInstanceFactory = nullptr;

CInstanceFactoryImpl::CInstanceFactoryImpl() {
  RegisterFactory(OBJID_MEMORY, &CMemoryImpl::CreateObject);
  RegisterFactory(OBJID_MEMORYSTREAM, &CMemoryStreamImpl::CreateObject);
  RegisterFactory(OBJID_FILESTREAM, &CFileStreamImpl::CreateObject);
  RegisterFactory(OBJID_STRING, &CStringImpl::CreateObject);
  RegisterFactory(OBJID_KVC, &CKeyValueCollectionImpl::CreateObject);
  RegisterFactory(OBJID_IVC, &CIndexValueCollectionImpl::CreateObject);
  RegisterFactory(OBJID_UTF8STRING, &CUTF8StringImpl::CreateObject);
}

// Gives back the reference that RegisterFactory took for each entry.
CInstanceFactoryImpl::~CInstanceFactoryImpl() {
  for (auto& [id, factory] : factories_) factory->Release();
}

KORCXRESULT CInstanceFactoryImpl::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const IInstanceFactory* f = this;
  bool match = KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_InstanceFactory);
  return Give(match ? f : nullptr, out);
}

// Wraps the creator in a CFactory and passes it to the overload below. The local pointer drops its
// reference on return, so the wrapper lives on just if the table accepted it.
KORCXRESULT CInstanceFactoryImpl::RegisterFactory(const _KORCXGUID& clsid, PFN_KORCX_CREATOR creator) {
  if (!creator) {
    CX_LOG_AT(kInstancefactorySource, 135, 2, "Invalid input.  pfnFactoryFn == NULL ");
    return KORCX_E_INVALIDARG;
  }
  cx::CKorPtr<IKorFactory> wrapper;
  try {
    wrapper = new CFactory(creator);
  } catch (const std::bad_alloc&) {
    CX_LOG_AT(kInstancefactorySource, 149, 2, "std::bad_alloc caught ");
    return KORCX_E_OUTOFMEMORY;
  }
  return static_cast<IInstanceFactory*>(this)->RegisterFactory(clsid, wrapper.get());
}

KORCXRESULT CInstanceFactoryImpl::RegisterFactory(const _KORCXGUID& clsid, IKorFactory* factory) {
  if (!factory) {
    CX_LOG_AT(kInstancefactorySource, 163, 2, "Invalid input.  pFactory == NULL ");
    return KORCX_E_INVALIDARG;
  }
  try {
    std::unique_lock<boost::shared_mutex> guard(lock_);
    // The first registration of an id stays; a second one is refused and must be preceded by
    // UnregisterFactory.
    if (factories_.count(clsid)) {
      CX_LOG_AT(kInstancefactorySource, 175, 2, "Invalid input. Object id already registered. ");
      return KORCX_E_INVALIDARG;
    }
    // The entry goes in before the reference is taken: if emplace runs out of memory, no reference
    // is left over.
    factories_.emplace(clsid, factory);
    factory->AddRef();
    return KORCX_S_OK;
  } catch (const boost::thread_resource_error&) {
    CX_LOG_AT(kInstancefactorySource, 185, 2, "boost::thread_resource_error caught");
  } catch (const boost::lock_error&) {
    CX_LOG_AT(kInstancefactorySource, 190, 2, "boost::lock_error caught");
  } catch (const std::bad_alloc&) {
    CX_LOG_AT(kInstancefactorySource, 195, 2, "std::bad_alloc caught ");
  }
  // Lock failures end here too, so this code does not always mean a lack of memory.
  return KORCX_E_OUTOFMEMORY;
}

KORCXRESULT CInstanceFactoryImpl::UnregisterFactory(const _KORCXGUID& clsid) {
  try {
    std::unique_lock<boost::shared_mutex> guard(lock_);
    auto it = factories_.find(clsid);
    // An id that is not registered is no error, so removing twice succeeds. Objects already made
    // are not touched; just the table's reference to the factory goes.
    if (it != factories_.end()) {
      it->second->Release();
      factories_.erase(it);
    }
    return KORCX_S_OK;
  } catch (const boost::thread_resource_error&) {
    CX_LOG_AT(kInstancefactorySource, 222, 2, "boost::thread_resource_error caught");
  } catch (const boost::lock_error&) {
    CX_LOG_AT(kInstancefactorySource, 227, 2, "boost::lock_error caught");
  }
  return KORCX_E_OUTOFMEMORY;
}

KORCXRESULT CInstanceFactoryImpl::CreateInstance(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
  try {
    // Shared, so several threads can create at once. It is held until the factory returns, which
    // keeps the entry from being removed in the middle. For that reason a factory's CreateInstance
    // must not register or unregister classes in this registry: it would wait for its own lock.
    std::shared_lock<boost::shared_mutex> guard(lock_);
    auto it = factories_.find(clsid);
    // An unknown class gives the same code as a missing interface, and *out is not written.
    if (it == factories_.end()) return KORCX_E_NOINTERFACE;
    return it->second->CreateInstance(iid, out);
  } catch (const boost::thread_resource_error&) {
    CX_LOG_AT(kInstancefactorySource, 249, 2, "boost::thread_resource_error caught");
  } catch (const boost::lock_error&) {
    CX_LOG_AT(kInstancefactorySource, 254, 2, "boost::lock_error caught");
  }
  return KORCX_E_OUTOFMEMORY;
}

KORCXRESULT CInstanceFactoryImpl::Static_Initialize() {
  try {
    auto* registry = new CInstanceFactoryImpl();
    m_pInstanceFactory = registry;
    // The reference held by the static pointer, released in Static_Teardown. Callers that took
    // their own keep the registry alive beyond that.
    m_pInstanceFactory->AddRef();
    return KORCX_S_OK;
  } catch (const std::bad_alloc&) {
    CX_LOG_AT(kInstancefactorySource, 276, 2, "std::bad_alloc caught");
    return KORCX_E_OUTOFMEMORY;
  }
}

KORCXRESULT CInstanceFactoryImpl::Static_Teardown() {
  if (m_pInstanceFactory) {
    IInstanceFactory* registry = m_pInstanceFactory;
    // Cleared before the release, so code that runs while the registry is being destroyed finds
    // null and not a dying object. A repeated call finds null as well and does nothing.
    m_pInstanceFactory = nullptr;
    registry->Release();
  }
  return KORCX_S_OK;
}

KORCXRESULT CInstanceFactory_Factory::QueryInterface(const _KORCXGUID& iid, void** out) const {
  if (!out) return KORCX_E_INVALIDARG;
  const IKorFactory* f = this;
  bool match = KorCXIsEqualGUID(iid, IID_KorBase) || KorCXIsEqualGUID(iid, IID_KorFactory);
  return Give(match ? f : nullptr, out);
}

// Creates nothing: each call returns an interface of the shared registry, so clients that ask for
// the class by id see the same registrations.
KORCXRESULT CInstanceFactory_Factory::CreateInstance(const _KORCXGUID& iid, void** out) {
  IInstanceFactory* registry = CInstanceFactoryImpl::m_pInstanceFactory;
  if (!registry) return KORCX_E_NOINTERFACE;
  return registry->QueryInterface(iid, out);
}

KORCXRESULT Static_Init_Common(bool initialise) {
  if (initialise) {
    // Just the step from 0 to 1 builds the registry, and just the step back to 0 releases it. With
    // two users the count runs 1, 2, 1, 0, so the first one to leave does not take the registry
    // from the other.
    if (AtomicIncrement(&g_initCount) == 1) {
      KORCXRESULT r = CInstanceFactoryImpl::Static_Initialize();
      if (r < 0) {
        CInstanceFactoryImpl::Static_Teardown();
        return r;
      }
    }
    return KORCX_S_OK;
  }
  if (AtomicDecrement(&g_initCount) == 0) return CInstanceFactoryImpl::Static_Teardown();
  return KORCX_S_OK;
}

KORCXRESULT Static_Initialize() { return Static_Init_Common(true); }
KORCXRESULT Static_Teardown() { return Static_Init_Common(false); }

// The caller gets a reference of its own and must release it. Without a registry *out is set to
// null and the failure is logged.
KORCXRESULT GetInstanceFactory(IInstanceFactory** out) {
  if (!out) return KORCX_E_INVALIDARG;
  *out = CInstanceFactoryImpl::m_pInstanceFactory;
  if (*out) {
    (*out)->AddRef();
    return KORCX_S_OK;
  }
  CX_LOG_AT("src/foundry/foundrystatic", 97, 2,
            "CInstanceFactoryImpl::GetInstanceFactory() return NULL, Static_Initialize failed.");
  return KORCX_E_NOINTERFACE;
}

}  // namespace cx::Foundation
