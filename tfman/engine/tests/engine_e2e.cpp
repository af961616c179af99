// The loaders over the real libfoundry and the libtfx stand-in, installed in
// the product library directory of a private sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/tfx/include/tfx_dataloader.h"
#include "sdk/tfx/include/tfx_interfaces.h"
#include "testkit/process.h"
#include "tfman/engine/bextfx.h"
#include "tfman/engine/objectutils.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct LoaderLogT : IDebugLog {
  void Log(int level, const char* module, const char* text) override {
    std::lock_guard<std::mutex> hold(lock);
    all += std::to_string(level) + " " + module + " " + text + "\n";
  }
  std::mutex lock;
  std::string all;
};

bool LoadedT(const char* name) {
  std::ifstream maps("/proc/self/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find(name) != std::string::npos;
}

void InstallLibsT(const std::vector<std::string>& libs) {
  testkit::MakeDirs("/opt/Korvalis/lib", 0755);
  for (const std::string& lib : libs) {
    const std::string to = "/opt/Korvalis/lib/" + lib;
    fs::copy_file(std::string(KOR_LIB_DIR) + "/" + lib, to, fs::copy_options::overwrite_existing);
    chmod(to.c_str(), 0755);
  }
}

TEST(EngineLoaders, FoundationObjectsFromTheProductLibraryDirectory) {
  LoaderLogT log;
  {
    bex::tfx::ObjectUtils objects;
    cx::IString* text = nullptr;
    // Nothing installed yet: the load fails and is tried again later.
    EXPECT_EQ(objects.CreateStringObject(&text, &log), static_cast<KORCXRESULT>(0x8001ffffu));
    EXPECT_THAT(log.all, HasSubstr("3 bex::tfx::ObjectUtils Failed to create cx::IID_String object, error code: 0x8001ffff"));
    EXPECT_EQ(text, nullptr);
    InstallLibsT({"libfoundry.so"});
    ASSERT_GE(objects.CreateStringObject(&text, &log), 0);
    ASSERT_NE(text, nullptr);
    text->SetStringA("x");
    EXPECT_STREQ(text->GetStringA(), "x");
    cx::IKeyValueCollection* kvc = nullptr;
    cx::IIndexValueCollection* ivc = nullptr;
    EXPECT_GE(objects.CreateKVCObject(&kvc, nullptr), 0);
    EXPECT_GE(objects.CreateIVCObject(&ivc, nullptr), 0);
    ASSERT_NE(kvc, nullptr);
    ASSERT_NE(ivc, nullptr);
    EXPECT_TRUE(LoadedT("/opt/Korvalis/lib/libfoundry.so"));
    text->Release();
    kvc->Release();
    ivc->Release();
  }
  EXPECT_FALSE(LoadedT("/opt/Korvalis/lib/libfoundry.so")) << "closed with its loader";
}

TEST(EngineLoaders, UntrustedLibraryIsNotOpened) {
  InstallLibsT({"libfoundry.so"});
  chmod("/opt/Korvalis/lib/libfoundry.so", 0666);
  bex::tfx::ObjectUtils objects;
  cx::IString* text = nullptr;
  EXPECT_EQ(objects.CreateStringObject(&text, nullptr), static_cast<KORCXRESULT>(0x8001ffffu));
  EXPECT_FALSE(LoadedT("libfoundry.so"));
}

TEST(EngineLoaders, EngineObjectsAndSessionFlags) {
  InstallLibsT({"libfoundry.so", "libtfx.so"});
  {
    tfx::ServerLoader servers;
    cx::CKorPtr<tfx::IServer> server;
    ASSERT_GE(servers.CreateObject(tfx::IID_Server, tfx::IID_Server, server.out()), 0);
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->SetPort(8080));
    EXPECT_EQ(server->GetPort(), 8080u);
    tfx::EngineLoader engine;
    EXPECT_EQ(engine.CreateObject(tfx::OBJID_UpdateSession, tfx::IID_UpdateSession, nullptr),
              static_cast<KORCXRESULT>(0x80010203u)) << "a null out still loads, then is refused";
    EXPECT_TRUE(engine.Loaded());
  }
  EXPECT_FALSE(LoadedT("libtfx.so"));
  testkit::MakeDirs("/run/tf", 0700);
  LoaderLogT log;
  bex::tfx::Cbextfx refused("/run/tf/", "/run/lib/", "/run/tf/", &log, "", "");
  EXPECT_EQ(refused.RunSession(3), static_cast<int32_t>(0x80010203u));
  EXPECT_FALSE(LoadedT("libtfx.so")) << "flag 3 is refused before any library opens";
  // Flag 2 runs; the stand-in's control file answers "no updates".
  std::ofstream("/run/tf/tfxcontrol.conf") << "result=0x10600\n";
  bex::tfx::Cbextfx session("/run/tf/", "/run/lib/", "/run/tf/", &log, "", "");
  EXPECT_EQ(session.RunSession(2), 0x10600) << log.all;
  std::ifstream last("/run/tf/tfxlastrun.json");
  std::string text((std::istreambuf_iterator<char>(last)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("\"107\":2"));
  EXPECT_THAT(text, HasSubstr("\"401\":[]"));
  EXPECT_FALSE(LoadedT("libtfx.so")) << "both engine loaders close before RunSession returns";
  // A data store that refuses GetData ends the run before Run.
  std::ofstream("/run/tf/tfxstore.dat") << "garbage\n";
  EXPECT_EQ(session.RunSession(0), static_cast<int32_t>(0x8001ffffu));
  EXPECT_THAT(log.all, HasSubstr("Failed to get data from ::tfx::IDataStoreAccess object - 0, error code: 0x8001ffff"));
}

}  // namespace
