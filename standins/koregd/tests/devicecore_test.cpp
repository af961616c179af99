#include "standins/koregd/devicecore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/device/devtransport.h"

using namespace koregd;
using namespace kor::dev;

namespace {

std::vector<uint8_t> Word(uint32_t v) {
  std::vector<uint8_t> b(4);
  PutU32(b.data(), v);
  return b;
}

std::vector<uint8_t> GetActBlock(uint32_t capacity) {
  GetActRequest r;
  r.capacity = capacity;
  std::vector<uint8_t> b(kGetActSize);
  EncodeGetAct(r, 0, b.data());
  return b;
}

class KoregdCore : public ::testing::Test {
 protected:
  KoregdCore()
      : core_([this](uint64_t c, const Reply& r) { replies_[c].push_back(r); },
              [this](const Event& e, uint32_t v, Outcome o) { done_.push_back({e.path, v, o}); },
              std::chrono::seconds(60), 1) {}

  Event Access(const std::string& path, pid_t pid = 500) {
    Event e;
    e.path = path;
    e.pid = pid;
    e.access = kAccessRead;
    return e;
  }

  struct Done {
    std::string path;
    uint32_t verdict;
    Outcome outcome;
  };
  DeviceCore core_;
  std::map<uint64_t, std::vector<Reply>> replies_;
  std::vector<Done> done_;
};

TEST_F(KoregdCore, LongPathsAreCutToTheCapacityWithTheirFullLength) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Command(1, kGetAct, GetActBlock(8));
  core_.Submit(Access("/srv/a-rather-long-name"));
  ASSERT_EQ(replies_[1].size(), 2u);
  const Reply& r = replies_[1][1];
  EXPECT_EQ(r.data, "/srv/a-r");
  GetActRequest out;
  DecodeGetActOutput(r.block.data(), &out);
  EXPECT_EQ(out.pathLength, 23);
  EXPECT_EQ(out.token2, 1u);
}

TEST_F(KoregdCore, DisableLetsQueuedEventsGoAndKeepsDeliveredOnes) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  ASSERT_EQ(core_.Open(2, 101), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Command(2, kGetAct, GetActBlock(4096));
  core_.Submit(Access("/a"));  // delivered to 2
  core_.Submit(Access("/b"));  // queued
  core_.Command(1, kSetEg, Word(kEgDisable));
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].path, "/b");
  EXPECT_EQ(done_[0].outcome, Outcome::kDisabled);
  core_.Close(2);
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[1].outcome, Outcome::kReaderGone);
}

TEST_F(KoregdCore, PendingEventsAreBounded) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  for (size_t i = 0; i <= DeviceCore::kMaxPending; ++i) core_.Submit(Access("/f" + std::to_string(i)));
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].outcome, Outcome::kOverflow);
  EXPECT_EQ(done_[0].verdict, kVerdictAllow);
}

TEST_F(KoregdCore, BadArgumentBlocksAndModesAreRefused) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(7));
  core_.Command(1, kSetFl, {1, 2});
  core_.Command(1, 0x1234, {});
  ASSERT_EQ(replies_[1].size(), 3u);
  for (const Reply& r : replies_[1]) EXPECT_EQ(r.error, EINVAL);
}

}  // namespace
