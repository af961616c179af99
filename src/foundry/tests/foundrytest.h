// Shared by the libfoundry tests: the library loaded by name from the build's
// library directory like any client does, with its debug log switched on at
// DEBUG into a file the tests read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/cx/include/cx_loader"
#include "testkit/process.h"
#include "testkit/scratchdir.h"

namespace foundrytest {

// The process's one module object of libfoundry and its log.
class Foundry {
 public:
  static Foundry& Get() {
    static Foundry instance;
    return instance;
  }

  KORCXRESULT Create(const _KORCXGUID& clsid, const _KORCXGUID& iid, void** out) {
    return cx::CreateObject(module_, loaded_, KOR_LIB_DIR, "libfoundry.so", clsid, iid, out);
  }
  template <class T>
  cx::CKorPtr<T> Make(const _KORCXGUID& clsid, const _KORCXGUID& iid) {
    cx::CKorPtr<T> p;
    EXPECT_EQ(Create(clsid, iid, p.out()), KORCX_S_OK);
    return p;
  }
  int32_t Count() {
    Ensure();
    return module_.CountEntry()();
  }
  PFN_GetCXFactory Factory() {
    Ensure();
    return module_.FactoryEntry();
  }
  void* Symbol(const char* name) {
    Ensure();
    return module_.Library().GetProcAddress(name);
  }
  const std::string& LogPath() const { return logPath_; }
  const std::string& MemberLogPath() const { return memberLogPath_; }
  const std::string& ClientLogPath() const { return clientLogPath_; }
  size_t ClientMark() const { return testkit::ReadFile(clientLogPath_).size(); }
  std::string ClientLogSince(size_t mark) const {
    std::string all = testkit::ReadFile(clientLogPath_);
    return mark < all.size() ? all.substr(mark) : std::string();
  }
  // The log written since `mark` (a size from Mark()).
  size_t Mark() const { return testkit::ReadFile(logPath_).size(); }
  std::string LogSince(size_t mark) const {
    std::string all = testkit::ReadFile(logPath_);
    return mark < all.size() ? all.substr(mark) : std::string();
  }

 private:
  Foundry() : dir_(scratch_.path()) {
    logPath_ = dir_ + "/foundry_" + std::to_string(getpid()) + ".log";
    testkit::WriteFile(dir_ + "/foundry.logging.conf",
                       "logger.enabled=true\nlogger.level=debug\nlogger.sink=file\n"
                       "logger.sink.file.filePath=" + dir_ + "/foundry.log\n");
    testkit::WriteFile(dir_ + "/cxclient.logging.conf",
                       "logger.enabled=true\nlogger.level=debug\nlogger.sink=file\n"
                       "logger.sink.file.filePath=" + dir_ + "/client.log\n");
    testkit::WriteFile(dir_ + "/cxtestmember.logging.conf",
                       "logger.enabled=true\nlogger.level=info\nlogger.sink=file\n"
                       "logger.sink.file.filePath=" + dir_ + "/member.log\n");
    clientLogPath_ = dir_ + "/client_" + std::to_string(getpid()) + ".log";
    memberLogPath_ = dir_ + "/member_" + std::to_string(getpid()) + ".log";
    setenv("CX_LOGGING_CONFIG_PATH", dir_.c_str(), 1);
    cx::Util::DebugLogging::SetModuleName("cxclient");
    Ensure();
  }
  void Ensure() {
    if (loaded_) return;
    cx::CKorPtr<cx::IKorBase> probe;
    ASSERT_EQ(Create(cx::Foundation::OBJID_STRING, cx::IID_KorBase, probe.out()), KORCX_S_OK);
  }

  // Declared first so that it is removed last, after the library has been
  // unloaded and has closed its logs.
  testkit::ScratchDir scratch_;
  cx::CKorInterfaceModule module_;
  bool loaded_ = false;
  std::string dir_;
  std::string logPath_;
  std::string clientLogPath_;
  std::string memberLogPath_;
};

inline Foundry& F() { return Foundry::Get(); }

// Bytes written by an object's Save into a fresh memory stream.
inline std::vector<uint8_t> Saved(cx::IKorBase* object) {
  cx::CKorPtr<cx::ISerialize> s;
  EXPECT_GE(object->QueryInterface(cx::IID_Serialize, s.out()), 0);
  auto stream = F().Make<cx::IMemoryStream>(cx::Foundation::OBJID_MEMORYSTREAM, cx::IID_MemoryStream);
  EXPECT_TRUE(s->Save(stream.get()));
  uint64_t size = 0;
  stream->GetSize(size);
  std::vector<uint8_t> bytes(size);
  stream->SetPosition(0);
  if (size) {
    EXPECT_TRUE(stream->Read(bytes.data(), static_cast<uint32_t>(size)));
  }
  uint64_t counted = 0;
  EXPECT_TRUE(s->GetSerializedSize(&counted));
  EXPECT_EQ(counted, size) << "GetSerializedSize must count what Save writes";
  return bytes;
}

// A memory stream holding `bytes`, positioned at 0.
inline cx::CKorPtr<cx::IMemoryStream> StreamOf(const std::vector<uint8_t>& bytes) {
  auto stream = F().Make<cx::IMemoryStream>(cx::Foundation::OBJID_MEMORYSTREAM, cx::IID_MemoryStream);
  if (!bytes.empty()) {
    EXPECT_TRUE(stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  stream->SetPosition(0);
  return stream;
}

// The object's interface `iid`, expected to be there.
template <class T>
cx::CKorPtr<T> As(cx::IKorBase* object, const _KORCXGUID& iid) {
  cx::CKorPtr<T> p;
  EXPECT_EQ(object->QueryInterface(iid, p.out()), KORCX_S_OK);
  return p;
}

}  // namespace foundrytest
