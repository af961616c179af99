// Fixture of the action and quarantine tests: a scratch home directory (so
// the store is <scratch>/home/Quarantine), a sample file opened as a scan
// node, the FileSystem storage record and a file scan request for it, and a
// threat event pointing at the request.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/text/strings.h"
#include "daemon/actions/quarstore.h"
#include "daemon/core/startup.h"
#include "daemon/engine/veapi.h"
#include "daemon/logs/eventblock.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"
#include "daemon/threats/virusevent.h"
#include "testkit/process.h"

namespace acttest {

class Sample : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kor-actions-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    home_ = scratch_ + "/home";
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    SafeStrCopy(HomeDir, home_.c_str(), sizeof HomeDir);
    store_ = home_ + "/Quarantine";
    data_ = scratch_ + "/data";
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    std::strcpy(storage_.name, "FileSystem");
    storage_.size = kStorageInfoSize;
  }
  void TearDown() override {
    ReleaseNode(&node_);
    testkit::Run({"chattr", "-R", "-i", scratch_});
    testkit::Run({"rm", "-rf", scratch_});
  }

  // Writes the sample and builds node, request and event for it.
  void Open(const std::string& name, const std::string& content, mode_t mode = 0640) {
    path_ = data_ + "/" + name;
    testkit::WriteFile(path_, content, mode);
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    ReleaseNode(&node_);
    node_ = ScanNode{};
    ASSERT_EQ(OpenNode(0, path_.c_str(), &node_), 0u);
    request_.node = &node_;
    request_.storage = &storage_;
    request_.flags = kRequestKindFile;
    wrapper_.Clear();
    EventBlock& e = event();
    e.size = kEventBlockSize;
    e.event = 5;
    e.category = kCategoryThreat;
    e.source = 1;
    e.virusType = VEVIRUS_FILE;
    EventVirusId(e) = 1234;
    e.detail = &status_;
    e.scanContext = &request_;
    wrapper_.SetDescription(path_.c_str());
    wrapper_.SetVirusName("Test Virus");
  }

  EventBlock& event() { return wrapper_.Block(); }

  std::string scratch_, home_, store_, data_, path_;
  StorageInfo storage_{};
  ScanNode node_{};
  ScanContext request_{};
  VESCANSTATUSPART status_{};
  CEventBlockWrapper wrapper_;
};

}  // namespace acttest
