// End-to-end fixture of the detection path: korcfgd and the product key of
// evtest::EventService, a real file in a scratch directory opened as a scan
// node, the FileSystem storage record with its options key, an on-access
// scan request for the file and an engine report pointing at it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "daemon/logs/eventlog.h"
#include "daemon/onaccess/fsstorage.h"
#include "daemon/onaccess/rtsnode_status.h"
#include "daemon/scan/scancontext.h"
#include "daemon/scan/scannode.h"
#include "daemon/logs/tests/eventtest.h"
#include "daemon/threats/threatevent.h"
#include "daemon/engine/veapi.h"
#include "testkit/process.h"

namespace evtest {

inline constexpr char kScratch[] = "/opt/Korvalis/scratch";
inline constexpr char kVirusName[] = "EICAR Test String";

class Detection : public EventService {
 protected:
  void SetUp() override {
    EventService::SetUp();
    SystemRunning = false;  // queued notification copies are dropped, no thread starts
    testkit::MakeDirs(kScratch, 0700);
    path_ = std::string(kScratch) + "/sample.com";
    testkit::WriteFile(path_, "not really a threat\n");
    options_ = CreateKey(std::string(kProductKey) + "\\Storages\\FileSystem\\RealTimeScan");
    common_ = CreateKey(std::string(kProductKey) + "\\Common");
    // The action step leaves the sample where it is unless a test says else.
    SetDword(options_, "FirstAction", 4);
    SetDword(options_, "SecondAction", 4);
    storage_.size = kStorageInfoSize;
    std::strcpy(storage_.name, "FileSystem");
    storage_.optionsKey = options_;
    ASSERT_EQ(OpenNode(0, path_.c_str(), &node_), 0u);
    // An open the device holds until it is answered.
    node_.accessFlags = kAccessHeldByDevice | 0x1;
    node_.flags |= kNodeFlagDevice;
    request_.node = &node_;
    request_.storage = &storage_;
    request_.flags = kRequestRealTime | kRequestKindFile;
    info_.wSize = kVeVirusInfoSize;
    info_.dwVirusID = 1234;
    std::strcpy(info_.szVirusName, kVirusName);
    info_.dwVirusType = VEVIRUS_FILE;
    info_.appContext = reinterpret_cast<uintptr_t>(&request_);
    RtsResetStatus();
    ClearLastInfectedFile();
    CheckVirusRateLimiter().Reset();
    SetTakeActionsHook(nullptr);
    start_ = time(nullptr);
  }
  void TearDown() override {
    SetTakeActionsHook(nullptr);
    ReleaseNode(&node_);
    EventService::TearDown();
  }

  // Lines of the daily log written since the test started.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (time_t t : {start_, time(nullptr)}) {
      const std::string text = testkit::ReadFile(DailyLogPath(kHome, t));
      size_t from = 0, end;
      while ((end = text.find('\n', from)) != std::string::npos) {
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
      }
      if (!lines.empty()) break;
    }
    return lines;
  }
  // The daily log lines that name the sample and the threat.
  size_t DetectionLines() const {
    size_t n = 0;
    for (const std::string& line : LogLines())
      if (line.find(path_) != std::string::npos && line.find(kVirusName) != std::string::npos) ++n;
    return n;
  }

  std::string path_;
  HKEY options_ = 0;
  HKEY common_ = 0;
  StorageInfo storage_{};
  ScanNode node_{};
  ScanContext request_{};
  _VEVIRUSINFO info_{};
  time_t start_ = 0;
};

}  // namespace evtest
