// The component model, the loader and the exports of libfoundry, seen from a
// client that loads the library by name.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/cx_util/cxbaseimpl.h"
#include "src/foundry/tests/foundrytest.h"
#include "src/foundry/tests/member/member.h"
#include "testkit/scratchdir.h"

// This test program is a client that also builds component objects of its
// own (the fake module manager): it has its own identity and count.
extern "C" {
// Only the address matters: CKorImpl objects built here pass it to LockModule and UnlockModule as
// their module identity.
int32_t __ImageBase = 0;
// Counts the live objects built by this program; the library keeps a count of its own, read with
// F().Count().
int32_t g_DLLObjectCount = 0;
}

using foundrytest::F;
using namespace cx::Foundation;

namespace {

// A module lifetime manager as a host would give one: counts its calls and
// can refuse LockModule.
class FakeManager : public cx::CKorImpl<cx::IModuleLifetimeMgr> {
 public:
  KORCXRESULT QueryInterface(const _KORCXGUID& iid, void** out) const override {
    if (!out) return KORCX_E_INVALIDARG;
    const cx::IModuleLifetimeMgr* m = this;
    bool match = KorCXIsEqualGUID(iid, cx::IID_KorBase) || KorCXIsEqualGUID(iid, cx::IID_ModuleLifetimeMgr);
    return Give(match ? m : nullptr, out);
  }
  KORCXRESULT HostEntry3() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry4() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry5() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry6() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry7() override { return KORCX_S_OK; }
  KORCXRESULT HostEntry8() override { return KORCX_S_OK; }
  KORCXRESULT UnlockModule(const void* module) override {
    ++unlocks;
    lastModule = module;
    // Sampled during the call, so a test can tell whether the object was already gone when
    // UnlockModule came; -1 means no probe was set.
    liveAtUnlock = liveProbe ? liveProbe() : -1;
    return KORCX_S_OK;
  }
  KORCXRESULT LockModule(const void* module) override {
    // Refused attempts count as well, so one refusal and one success give 2.
    ++locks;
    lastModule = module;
    return failLock ? KORCX_E_OUTOFMEMORY : KORCX_S_OK;
  }
  int locks = 0, unlocks = 0;
  bool failLock = false;
  const void* lastModule = nullptr;
  int32_t (*liveProbe)() = nullptr;
  int32_t liveAtUnlock = -2;
};

// Pairs a class id with an interface its objects offer. The registry is not in the list, as it is
// created and counted apart.
const std::vector<std::pair<_KORCXGUID, _KORCXGUID>>& SevenClasses() {
  static const std::vector<std::pair<_KORCXGUID, _KORCXGUID>> classes = {
      {OBJID_MEMORY, cx::IID_Memory},       {OBJID_STRING, cx::IID_String},
      {OBJID_MEMORYSTREAM, cx::IID_MemoryStream}, {OBJID_KVC, cx::IID_KeyValueCollection},
      {OBJID_IVC, cx::IID_IndexValueCollection}, {OBJID_UTF8STRING, cx::IID_UTF8String},
      {OBJID_FILESTREAM, cx::IID_FileStream}};
  return classes;
}

int32_t FoundryCount() { return F().Count(); }

}  // namespace

TEST(FoundryExports, LiveObjectsAndVersion) {
  // One registry plus seven wrappers make 8, apart from objects a test makes. A test that leaks a
  // library object would upset this number for the tests after it.
  EXPECT_EQ(F().Count(), 8) << "the registry and its seven factory wrappers";
  std::vector<cx::CKorPtr<cx::IKorBase>> held;
  for (const auto& [clsid, iid] : SevenClasses()) {
    cx::CKorPtr<cx::IKorBase> p;
    ASSERT_EQ(F().Create(clsid, iid, p.out()), KORCX_S_OK);
    held.push_back(p);
  }
  // 8 + 7 is 15: the factories used on the way were released, or the count would be higher.
  EXPECT_EQ(F().Count(), 15);
  held.clear();
  EXPECT_EQ(F().Count(), 8);

  using VersionFn = int (*)(uint32_t*);
  auto version = reinterpret_cast<VersionFn>(F().Symbol("GetfoundryVersion"));
  ASSERT_NE(version, nullptr);
  uint32_t v[4] = {9, 9, 9, 9};
  EXPECT_EQ(version(v), 1);
  EXPECT_EQ(std::vector<uint32_t>(v, v + 4), (std::vector<uint32_t>{3, 0, 3, 24}));
}

TEST(FoundryExports, GetCXFactoryRefusals) {
  // An address that is never dereferenced; it tells an out pointer left untouched from one set to
  // null.
  void* out = reinterpret_cast<void*>(0x1234);
  const _KORCXGUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(F().Factory()(unknown, &out), KORCX_E_INVALIDARG);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1234)) << "out pointer untouched";
  EXPECT_EQ(F().Factory()(OBJID_STRING, nullptr), KORCX_E_INVALIDARG);

  // Two factories for one class are distinct; releasing both restores the count.
  int32_t before = F().Count();
  cx::CKorPtr<cx::IKorFactory> a, b;
  ASSERT_EQ(F().Factory()(OBJID_STRING, a.out()), KORCX_S_OK);
  ASSERT_EQ(F().Factory()(OBJID_STRING, b.out()), KORCX_S_OK);
  EXPECT_NE(a.get(), b.get());
  // AddRef returning 2 shows that the pointer a holds the only other reference.
  EXPECT_EQ(a->AddRef(), 2);
  EXPECT_EQ(a->Release(), 1);
  // The dot call gives up the pointer's own reference, while the arrow call above reaches the
  // object's method.
  a.Release();
  b.Release();
  EXPECT_EQ(F().Count(), before);
}

TEST(FoundryExports, RegistryFactoryAndRegistry) {
  cx::CKorPtr<cx::IKorFactory> factory;
  ASSERT_EQ(F().Factory()(OBJID_INSTANCEFACTORY, factory.out()), KORCX_S_OK);
  cx::CKorPtr<cx::IKorBase> f2;
  // The string class's factory does offer IKorFactory2, with its CreateInstance that takes a
  // manager; the registry's does not.
  EXPECT_EQ(factory->QueryInterface(cx::IID_KorFactory2, f2.out()), KORCX_E_NOINTERFACE);
  EXPECT_EQ(f2.get(), nullptr);

  cx::CKorPtr<cx::IInstanceFactory> r1, r2;
  ASSERT_EQ(factory->CreateInstance(cx::IID_InstanceFactory, r1.out()), KORCX_S_OK);
  ASSERT_EQ(F().Create(OBJID_INSTANCEFACTORY, cx::IID_InstanceFactory, r2.out()), KORCX_S_OK);
  EXPECT_EQ(r1.get(), r2.get()) << "one registry per process";

  // The seven built-in classes; the registry has no factory for itself.
  for (const auto& [clsid, iid] : SevenClasses()) {
    cx::CKorPtr<cx::IKorBase> p;
    EXPECT_EQ(r1->CreateInstance(clsid, iid, p.out()), KORCX_S_OK);
  }
  void* out = reinterpret_cast<void*>(0x99);
  // A failed lookup leaves out as it was; a created object that lacks the interface sets it to
  // null, as further down.
  EXPECT_EQ(r1->CreateInstance(OBJID_INSTANCEFACTORY, cx::IID_KorBase, &out), KORCX_E_NOINTERFACE);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x99));

  // A second registration is refused and the first kept; the refused
  // factory's count is unchanged.
  cx::CKorPtr<cx::IKorFactory> other;
  ASSERT_EQ(F().Factory()(OBJID_MEMORY, other.out()), KORCX_S_OK);
  size_t mark = F().Mark();
  EXPECT_EQ(r1->RegisterFactory(OBJID_STRING, other.get()), KORCX_E_INVALIDARG);
  // 2 is our reference plus this one; had the registry kept the refused factory it would be 3.
  EXPECT_EQ(other->AddRef(), 2);
  other->Release();
  EXPECT_NE(F().LogSince(mark).find("Invalid input. Object id already registered. "), std::string::npos);
  EXPECT_NE(F().LogSince(mark).find("src/foundry/cxinstancefactoryimpl:175 "), std::string::npos);
  cx::CKorPtr<cx::IString> s;
  // This succeeds only with the first factory, because a memory object has no IString.
  EXPECT_EQ(r1->CreateInstance(OBJID_STRING, cx::IID_String, s.out()), KORCX_S_OK);

  // A creator for a new class id: registered, used, unregistered.
  const _KORCXGUID newId = {0xABCDEF01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int32_t before = F().Count();
  // The id is new but the factory is the memory one, so instances of newId are memory objects.
  EXPECT_EQ(r1->RegisterFactory(newId, other.get()), KORCX_S_OK);
  cx::CKorPtr<cx::IMemory> m;
  EXPECT_EQ(r1->CreateInstance(newId, cx::IID_Memory, m.out()), KORCX_S_OK);
  m.Release();
  EXPECT_EQ(r1->UnregisterFactory(newId), KORCX_S_OK);
  EXPECT_EQ(r1->UnregisterFactory(newId), KORCX_S_OK) << "unknown ids unregister quietly";
  EXPECT_EQ(F().Count(), before);
  // Both overloads accept a null pointer, so the casts choose which one is tested.
  EXPECT_EQ(r1->RegisterFactory(newId, static_cast<cx::IKorFactory*>(nullptr)), KORCX_E_INVALIDARG);
  EXPECT_EQ(r1->RegisterFactory(newId, static_cast<cx::PFN_KORCX_CREATOR>(nullptr)), KORCX_E_INVALIDARG);

  // A creator that makes nothing, and one whose object lacks the interface.
  static int32_t (*count)() = FoundryCount;
  // The unary plus turns the lambda into a plain function pointer, the type the creator overload
  // takes. A creator that returns null is reported as out of memory.
  EXPECT_EQ(r1->RegisterFactory(newId, +[]() -> cx::IKorBase* { return nullptr; }), KORCX_S_OK);
  EXPECT_EQ(r1->CreateInstance(newId, cx::IID_KorBase, &out), KORCX_E_OUTOFMEMORY);
  r1->UnregisterFactory(newId);
  before = count();
  // The object is created first and then asked for the interface, so the failure must also destroy
  // it.
  EXPECT_EQ(r1->CreateInstance(OBJID_MEMORY, cx::IID_String, &out), KORCX_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count(), before) << "the object made for the request is gone";
}

TEST(FoundryExports, CreateRaisesCountByOneAndUnknownInterface) {
  int32_t before = F().Count();
  cx::CKorPtr<cx::IString> s;
  ASSERT_EQ(F().Create(OBJID_STRING, cx::IID_String, s.out()), KORCX_S_OK);
  EXPECT_EQ(F().Count(), before + 1) << "the factory used was released";
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(F().Create(OBJID_STRING, cx::IID_Memory, &out), KORCX_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(F().Count(), before + 1);
}

TEST(ComponentModel, ModuleManagerLockAndUnlock) {
  cx::CKorPtr<cx::IKorFactory2> factory;
  ASSERT_EQ(F().Factory()(OBJID_STRING, factory.out()), KORCX_S_OK);
  auto* manager = new FakeManager();
  // A new object starts without a reference; hold takes the first, which is why AddRef at the end
  // returns 2.
  cx::CKorPtr<cx::IModuleLifetimeMgr> hold(manager);
  manager->liveProbe = FoundryCount;

  int32_t before = F().Count();
  cx::CKorPtr<cx::IString> s;
  ASSERT_EQ(factory->CreateInstance(cx::IID_String, s.out(), manager), KORCX_S_OK);
  EXPECT_EQ(manager->locks, 0) << "CreateInstance stores the manager without LockModule";
  // The release destroys the string, and only then is the manager told, so the probe sees the old
  // count.
  s.Release();
  EXPECT_EQ(manager->unlocks, 1);
  EXPECT_EQ(manager->liveAtUnlock, before) << "UnlockModule comes after the object is destroyed";
  EXPECT_EQ(manager->lastModule, F().Symbol("__ImageBase")) << "the library's own identity";
  // The program and the library each define __ImageBase. If the dynamic linker bound the library
  // to ours, the addresses would be equal and the library would report the wrong module.
  EXPECT_NE(manager->lastModule, static_cast<const void*>(&__ImageBase));

  // A failing LockModule stores nothing; a null manager clears.
  manager->failLock = true;
  manager->lastModule = nullptr;
  ASSERT_EQ(factory->CreateInstance(cx::IID_String, s.out()), KORCX_S_OK);
  s.Release();
  EXPECT_EQ(manager->unlocks, 1) << "no manager was stored";
  EXPECT_EQ(manager->AddRef(), 2);
  manager->Release();
}

TEST(ComponentModel, AttachModuleManagerOnOurOwnObject) {
  auto* object = new FakeManager();  // any implementation class will do
  cx::CKorPtr<cx::IModuleLifetimeMgr> hold(object);
  auto* manager = new FakeManager();
  cx::CKorPtr<cx::IModuleLifetimeMgr> holdManager(manager);

  manager->failLock = true;
  EXPECT_EQ(object->AttachModuleManager(manager), KORCX_E_OUTOFMEMORY);
  EXPECT_EQ(object->GetModuleManager(), nullptr);
  manager->failLock = false;
  EXPECT_EQ(object->AttachModuleManager(manager), KORCX_S_OK);
  EXPECT_EQ(manager->locks, 2);
  EXPECT_EQ(object->GetModuleManager(), manager);
  EXPECT_EQ(manager->lastModule, static_cast<const void*>(&__ImageBase));
  // Null detaches without an UnlockModule call: unlocks is still only 1 after the object's
  // destruction below.
  EXPECT_EQ(object->AttachModuleManager(nullptr), KORCX_S_OK);
  EXPECT_EQ(object->GetModuleManager(), nullptr);
  object->SetModuleManager(manager);
  // Sampled just before the release; the manager lives on, so the count falls by one and not two.
  int32_t live = g_DLLObjectCount;
  hold.Release();
  EXPECT_EQ(manager->unlocks, 1);
  EXPECT_EQ(g_DLLObjectCount, live - 1);
}

TEST(Loader, KorPtrSelfAssignmentKeepsOneReference) {
  auto s = F().Make<cx::IString>(OBJID_STRING, cx::IID_String);
  // Assigning the raw pointer it already holds must not release first, as that would destroy the
  // object at count 1.
  s = s.get();
  cx::CKorPtr<cx::IString> copy = s;
  copy = s;
  copy.Release();
  EXPECT_EQ(s->AddRef(), 2);
  EXPECT_EQ(s->Release(), 1);
}

TEST(Loader, PathsAndRetries) {
  EXPECT_EQ(cx::ModulePath("/a/b", "x.so"), "/a/b/x.so");
  // A trailing slash is not doubled, and an empty directory means the product's library directory.
  EXPECT_EQ(cx::ModulePath("/a/b/", "x.so"), "/a/b/x.so");
  EXPECT_EQ(cx::ModulePath("", "x.so"), cx::Util::ProductLibraryDirectory() + "/x.so");

  testkit::ScratchDir dir;
  cx::CKorInterfaceModule module;
  bool loaded = false;
  void* out = nullptr;
  // The loader logs through this client's own logger; each attempt loads
  // again from the same path and reports the loader's text.
  std::string expected = "Failed to load module " + dir.path() + "/libnothere.so. " + dir.path() +
                         "/libnothere.so: cannot open shared object file";
  // The second round proves that a failure is not remembered: the full loader text has to appear
  // in the log again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t mark = F().ClientMark();
    EXPECT_EQ(cx::CreateObject(module, loaded, dir.path(), "libnothere.so", OBJID_STRING, cx::IID_KorBase, &out),
              KORCX_E_MODULE);
    EXPECT_FALSE(loaded);
    std::string log = F().ClientLogSince(mark);
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_NE(log.find("sdk/cx/include/cx_loader:81 "), std::string::npos) << log;
  }
}

TEST(Loader, RefusesLibrariesOthersCanChange) {
  testkit::ScratchDir dir;
  // The member library's constructor creates this file. dlopen runs constructors while loading, so
  // a missing marker proves the library was refused before being loaded, not after.
  std::string marker = dir / "constructor-ran";
  setenv("CXTEST_MARKER", marker.c_str(), 1);
  std::string lib = dir / "libcxtestmember.so";
  std::filesystem::copy_file(std::string(KOR_LIB_DIR) + "/libcxtestmember.so", lib);
  chmod(dir.path().c_str(), 0755);

  struct Case {
    const char* what;
    mode_t fileMode;
    uid_t fileOwner;
    mode_t dirMode;
    uid_t dirOwner;
  };
  // Each case spoils one property and keeps the rest at root and 0755. 0775 adds group write, 0757
  // adds write for others, and 65534 is simply a user other than root.
  const Case cases[] = {
      {"group-writable file", 0775, 0, 0755, 0},
      {"world-writable file", 0757, 0, 0755, 0},
      {"file not owned by root", 0755, 65534, 0755, 0},
      {"group-writable directory", 0755, 0, 0775, 0},
      {"directory not owned by root", 0755, 0, 0755, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All four properties are set in each round, so nothing carries over from the case before.
    // Giving files to another owner needs root.
    ASSERT_EQ(chmod(lib.c_str(), c.fileMode), 0);
    ASSERT_EQ(chown(lib.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), c.dirMode), 0);
    ASSERT_EQ(chown(dir.path().c_str(), c.dirOwner, 0), 0);
    cx::CKorInterfaceModule module;
    bool loaded = false;
    void* out = nullptr;
    EXPECT_EQ(cx::CreateObject(module, loaded, dir.path(), "libcxtestmember.so", cxtest::OBJID_COUNTER,
                               cx::IID_KorBase, &out),
              KORCX_E_MODULE);
    EXPECT_FALSE(testkit::FileExists(marker)) << "its constructor never ran";
  }
  // Restored to root-owned and 0755 it loads, from the relative path too only
  // through a directory.
  chmod(lib.c_str(), 0755);
  chown(lib.c_str(), 0, 0);
  chmod(dir.path().c_str(), 0755);
  chown(dir.path().c_str(), 0, 0);
  cx::CKorInterfaceModule module;
  bool loaded = false;
  cx::CKorPtr<cxtest::ICounter> counter;
  // The counterpart to the refusals: the same file now loads and the marker appears, so the
  // failures came from modes and owners and not from a broken library.
  EXPECT_EQ(cx::CreateObject(module, loaded, dir.path(), "libcxtestmember.so", cxtest::OBJID_COUNTER,
                             cxtest::IID_Counter, counter.out()),
            KORCX_S_OK);
  EXPECT_TRUE(testkit::FileExists(marker));
  counter.Release();
  cx::CKorInterfaceModule relative;
  EXPECT_EQ(relative.Load("libcxtestmember.so"), KORCX_E_MODULE) << "bare names never reach the search path";
  unsetenv("CXTEST_MARKER");
}

TEST(Loader, ExportsAndUnknownClass) {
  // libfoundry's own result for an unknown class, not KORCX_E_MODULE.
  const _KORCXGUID unknown = {7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  void* out = reinterpret_cast<void*>(0x5);
  EXPECT_EQ(F().Create(unknown, cx::IID_KorBase, &out), KORCX_E_INVALIDARG);

  // A library without GetCXFactory: the C library itself qualifies.
  Dl_info info{};
  // Looking up the address of dlopen finds the library's path at run time, so no system path is
  // fixed here; canonical resolves links to the real file.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlopen), &info), 0);
  std::string libdl = std::filesystem::canonical(info.dli_fname).string();
  cx::CKorInterfaceModule noFactory;
  size_t mark = F().ClientMark();
  EXPECT_EQ(noFactory.Load(libdl.c_str()), KORCX_E_MODULE);
  EXPECT_EQ(noFactory.FactoryEntry(), nullptr);
  EXPECT_NE(F().ClientLogSince(mark).find("Could not fetch exports from module"), std::string::npos);
  EXPECT_EQ(noFactory.Library().GetProcAddress("GetCXFactory"), nullptr);
  noFactory.Library().Unload();
  mark = F().ClientMark();
  // The C library does export malloc, so null here comes from the unloaded module and not from a
  // missing name.
  EXPECT_EQ(noFactory.Library().GetProcAddress("malloc"), nullptr);
  EXPECT_NE(F().ClientLogSince(mark).find("Module not loaded!"), std::string::npos);
}

TEST(FoundryExports, RegistryStaticsAndCounter) {
  using StaticFn = KORCXRESULT (*)();
  using GetFn = KORCXRESULT (*)(cx::IInstanceFactory**);
  // These are C++ functions, so they are looked up by mangled name; a change of namespace or
  // parameters changes the string.
  auto init = reinterpret_cast<StaticFn>(F().Symbol("_ZN2cx10Foundation17Static_InitializeEv"));
  auto teardown = reinterpret_cast<StaticFn>(F().Symbol("_ZN2cx10Foundation15Static_TeardownEv"));
  auto get = reinterpret_cast<GetFn>(F().Symbol("_ZN2cx10Foundation18GetInstanceFactoryEPPNS_16IInstanceFactoryE"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(teardown, nullptr);
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(nullptr), KORCX_E_INVALIDARG);
  cx::CKorPtr<cx::IInstanceFactory> a, b;
  ASSERT_EQ(get(&a), KORCX_S_OK);
  ASSERT_EQ(get(&b), KORCX_S_OK);
  EXPECT_EQ(a.get(), b.get());
  // 4 is the static reference, a, b and this AddRef.
  EXPECT_EQ(a->AddRef(), 4) << "the static reference and ours";
  a->Release();
  a.Release();
  b.Release();

  // Calls beyond the load-time one only move the counter.
  EXPECT_EQ(init(), KORCX_S_OK);
  EXPECT_EQ(init(), KORCX_S_OK);
  EXPECT_EQ(teardown(), KORCX_S_OK);
  EXPECT_EQ(teardown(), KORCX_S_OK);
  cx::CKorPtr<cx::IInstanceFactory> c;
  EXPECT_EQ(get(&c), KORCX_S_OK);
  EXPECT_EQ(F().Count(), 8) << "the registry and its wrappers are alive";
}
