#include "standins/koregd/devicecore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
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

// Past its account's bound, or the total, an event is denied, never let
// through unseen: one account's flood meets its own bound while another
// account's events, and those whose account is unknown (a bound of their
// own), still wait for the reader. The denials are counted by account,
// told with the account's next event handed on, and reported at the first
// and then at most once a minute.
TEST_F(KoregdCore, PastItsAccountsBoundAnEventIsDenied) {
  core_.SetBounds({3, 9});
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  auto of = [&](uint32_t uid, int i) {
    Event e = Access("/f" + std::to_string(uid) + "-" + std::to_string(i));
    e.uid = uid;
    e.file = FileId{1, static_cast<uint64_t>(i)};
    return e;
  };
  for (int i = 0; i < 5; ++i) core_.Submit(of(1001, i));
  ASSERT_EQ(done_.size(), 2u);
  for (const Done& d : done_) {
    EXPECT_EQ(d.outcome, Outcome::kBound);
    EXPECT_EQ(d.verdict, kVerdictDeny);
  }
  for (int i = 0; i < 3; ++i) core_.Submit(of(1002, i));
  for (int i = 0; i < 3; ++i) core_.Submit(of(kUnknownUid, i));
  EXPECT_EQ(done_.size(), 2u);
  // Nine pending: the total is reached, whoever comes.
  core_.Submit(of(0, 0));
  ASSERT_EQ(done_.size(), 3u);
  EXPECT_EQ(done_[2].outcome, Outcome::kBound);
  EXPECT_EQ(core_.BoundDenials(), 3u);

  const auto now = Clock::now();
  EXPECT_EQ(core_.TakeBoundReport(now), (std::map<uint32_t, uint64_t>{{0, 1}, {1001, 2}}));
  core_.Submit(of(1001, 9));
  EXPECT_TRUE(core_.TakeBoundReport(now + std::chrono::seconds(59)).empty());
  ASSERT_TRUE(core_.NextBoundReport());
  EXPECT_EQ(*core_.NextBoundReport(), now + DeviceCore::kBoundReportInterval);
  EXPECT_EQ(core_.TakeBoundReport(now + std::chrono::seconds(60)), (std::map<uint32_t, uint64_t>{{1001, 1}}));
  EXPECT_FALSE(core_.NextBoundReport());

  // The long fetch tells the opener's account's running count.
  std::vector<uint8_t> wide = GetActBlock(4096);
  wide.resize(kGetActIdentitySize);
  core_.Command(1, kGetAct, wide);
  GetActRequest out;
  DecodeGetActIdentity(replies_[1].back().block.data(), &out);
  ASSERT_TRUE(out.hasIdentity);
  EXPECT_EQ(out.openerUid, 1001u);
  EXPECT_EQ(out.boundDenials, 3u);
  // An answered event gives its account's room back.
  DecodeGetActOutput(replies_[1].back().block.data(), &out);
  std::vector<uint8_t> block(kSetRspSize);
  EncodeSetRsp({out.token1, out.token2, kVerdictAllow, out.token3}, block.data());
  core_.Command(1, kSetRsp, block);
  const size_t before = done_.size();
  core_.Submit(of(1001, 10));
  EXPECT_EQ(done_.size(), before);
  EXPECT_THAT(core_.StateText(65536), ::testing::HasSubstr("bound denials of uid 1001: 3\n"));
}

TEST_F(KoregdCore, TheBoundsFitTheDescriptorLimit) {
  const DeviceCore::Bounds full;
  EXPECT_EQ(DeviceCore::BoundsForDescriptorLimit(1u << 20).total, full.total);
  EXPECT_EQ(DeviceCore::BoundsForDescriptorLimit(1u << 20).perAccount, full.perAccount);
  const DeviceCore::Bounds small = DeviceCore::BoundsForDescriptorLimit(1024);
  EXPECT_EQ(small.total, 1024 - DeviceCore::kReservedDescriptors);
  EXPECT_EQ(small.perAccount, small.total / DeviceCore::kAccountsAtTheirBound);
  EXPECT_GE(DeviceCore::BoundsForDescriptorLimit(16).perAccount, 1u);
}

// The state fits its room whatever the paths and however many events wait:
// long paths cut in their middle with a mark, the pending list summarised,
// the oldest log entries left out.
TEST_F(KoregdCore, TheStateFitsItsRoom) {
  core_.SetBounds({2000, 2000});
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  const std::string longPath = "/" + std::string(4004, 'a');
  for (int i = 0; i < 300; ++i) {
    core_.Submit(Access(longPath));
    core_.Answer(static_cast<uint32_t>(i + 1), kVerdictAllow);
  }
  for (int i = 0; i < 1100; ++i) core_.Submit(Access(i % 2 ? longPath : "/p" + std::to_string(i)));
  const std::string state = core_.StateText(60000);
  EXPECT_LE(state.size(), 60000u);
  EXPECT_THAT(state, ::testing::HasSubstr("pending: 1100\n"));
  EXPECT_THAT(state, ::testing::HasSubstr("events not listed: 1036 (1036 queued, 0 delivered)\n"));
  EXPECT_THAT(state, ::testing::HasSubstr("bytes cut ...]"));
  EXPECT_THAT(state, ::testing::ContainsRegex("log entries not listed: [1-9]"));
  EXPECT_THAT(state, ::testing::HasSubstr("event 301 pid 500 access 0x1 read queued /p0\n"));
  EXPECT_EQ(state.find(std::string(1000, 'a')), std::string::npos);
}

// The kernel does not say whether an open is for reading or for writing:
// with writes asked for, every open reaches the reader.
TEST_F(KoregdCore, WithWritesAskedForEveryOpenReachesTheReader) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  Event live = Access("/w/f");
  live.source = Source::kLive;
  core_.Command(1, kSetFl, Word(kFlagExecs));
  core_.Submit(live);
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].outcome, Outcome::kNotWatched);
  core_.Command(1, kSetFl, Word(kFlagWrites));
  core_.Submit(live);
  EXPECT_EQ(done_.size(), 1u);
  EXPECT_NE(core_.PendingFor("/w/f"), 0u);
}

TEST_F(KoregdCore, BadArgumentBlocksAndModesAreRefused) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(7));
  core_.Command(1, kSetFl, {1, 2});
  core_.Command(1, 0x1234, {});
  ASSERT_EQ(replies_[1].size(), 3u);
  for (const Reply& r : replies_[1]) EXPECT_EQ(r.error, EINVAL);
}

// The next event out: among those not yet half through their wait, the
// smallest file first (equals in arrival order); once waits are half over,
// the oldest. Each delivery says how many wait behind it and how long the
// device still waits for its verdict.
TEST_F(KoregdCore, SmallFilesGoFirstUntilWaitsAreHalfOver) {
  auto sized = [&](const std::string& path, int64_t size) {
    Event e = Access(path);
    e.key = CacheKey{{1, static_cast<uint64_t>(path.size())}, size, 0};
    return e;
  };
  auto order = [&](DeviceCore& core, std::map<uint64_t, std::vector<Reply>>& replies) {
    EXPECT_EQ(core.Open(1, 100), 0);
    core.Command(1, kSetEg, Word(kEgEnable));
    core.Submit(sized("/bomb-a.zip", 16384));
    core.Submit(sized("/bomb-bb.zip", 16384));
    core.Submit(sized("/eicar.com", 68));
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
      core.Command(1, kGetAct, GetActBlock(4096));
      const Reply& r = replies[1].back();
      GetActRequest out;
      DecodeGetActOutput(r.block.data(), &out);
      EXPECT_EQ(out.queued, 2u - i) << r.data;
      EXPECT_GE(out.waitLeftMs, 1u);
      EXPECT_LE(out.waitLeftMs, 60000u);
      paths.push_back(r.data);
      SetRspRequest answer{out.token1, out.token2, kVerdictAllow, out.token3};
      std::vector<uint8_t> block(kSetRspSize);
      EncodeSetRsp(answer, block.data());
      core.Command(1, kSetRsp, block);
      EXPECT_EQ(replies[1].back().error, 0);
    }
    return paths;
  };
  EXPECT_EQ(order(core_, replies_), (std::vector<std::string>{"/eicar.com", "/bomb-a.zip", "/bomb-bb.zip"}));
  // With no wait at all every event is past half of it: arrival order.
  std::map<uint64_t, std::vector<Reply>> replies;
  DeviceCore urgent([&](uint64_t c, const Reply& r) { replies[c].push_back(r); }, [](const Event&, uint32_t, Outcome) {},
                    std::chrono::milliseconds(0), 1);
  EXPECT_EQ(order(urgent, replies), (std::vector<std::string>{"/bomb-a.zip", "/bomb-bb.zip", "/eicar.com"}));
}

// A larger file's place improves with its wait: its size counts halved for
// every quarter second it waited, so a stream of smaller files holds it back
// a few seconds at most, not until half the device's wait is over.
TEST(KoregdQueue, AnEventsSizeCountsLessTheLongerItWaits) {
  using std::chrono::milliseconds;
  EXPECT_EQ(AgedQueueSize(616737, milliseconds(0)), 616737);
  EXPECT_EQ(AgedQueueSize(616737, milliseconds(249)), 616737);
  EXPECT_EQ(AgedQueueSize(616737, milliseconds(250)), 308368);
  EXPECT_EQ(AgedQueueSize(int64_t(200) << 20, milliseconds(2500)), int64_t(200) << 10);
  EXPECT_EQ(AgedQueueSize(int64_t(1) << 40, milliseconds(20000)), 0);
  EXPECT_EQ(AgedQueueSize(0, milliseconds(1000)), 0);
  // Waited 0.75 s, the 617 KB jar goes before a fresh 100 KB file.
  EXPECT_LT(AgedQueueSize(616737, milliseconds(750)), AgedQueueSize(100000, milliseconds(0)));
}

// Among files under 1 MiB the order by size holds only while waits are
// short: a small file's size halves every 2 ms of its wait, so a stream of
// 15 KB tarballs holds a 600 KB jar back for some ten milliseconds, not the
// half second the quarter-second steps of large files would take. Large
// files age as before.
TEST(KoregdQueue, ASmallFilesPlaceImprovesWithinMilliseconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(QueueWeight(616737, milliseconds(0)), 616737);
  EXPECT_EQ(QueueWeight(616737, milliseconds(1)), 616737);
  EXPECT_EQ(QueueWeight(616737, milliseconds(2)), 308368);
  EXPECT_LT(QueueWeight(616737, milliseconds(12)), QueueWeight(14714, milliseconds(0)));
  EXPECT_EQ(QueueWeight(616737, milliseconds(200)), 0);
  // Still, a fresh small file goes before a fresh or briefly waiting large one.
  EXPECT_LT(QueueWeight(616737, milliseconds(0)), QueueWeight(int64_t(200) << 20, milliseconds(240)));
  for (const auto waited : {milliseconds(0), milliseconds(250), milliseconds(2500)})
    EXPECT_EQ(QueueWeight(int64_t(200) << 20, waited), AgedQueueSize(int64_t(200) << 20, waited));
  EXPECT_EQ(QueueWeight(0, milliseconds(100)), 0);
}

// The device's order: a 600 KB jar that has waited goes out before 15 KB
// tarballs queued after it, which still go before a 200 MiB file.
TEST_F(KoregdCore, AWaitingLargerSmallFileIsNotHeldBehindSmallerOnes) {
  auto sized = [&](const std::string& path, int64_t size) {
    Event e = Access(path);
    e.key = CacheKey{{1, static_cast<uint64_t>(path.size())}, size, 0};
    return e;
  };
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Submit(sized("/lib9.jar", 616737));
  const auto queued = Clock::now();
  // The jar's wait: long enough for its size to halve six times.
  std::this_thread::sleep_until(queued + std::chrono::milliseconds(13));
  core_.Submit(sized("/plain3.bin", int64_t(200) << 20));
  core_.Submit(sized("/lib0.tar.gz", 14714));
  core_.Submit(sized("/lib2.tar.gz", 22379));
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    core_.Command(1, kGetAct, GetActBlock(4096));
    const Reply& r = replies_[1].back();
    paths.push_back(r.data);
    GetActRequest out;
    DecodeGetActOutput(r.block.data(), &out);
    SetRspRequest answer{out.token1, out.token2, kVerdictAllow, out.token3};
    std::vector<uint8_t> block(kSetRspSize);
    EncodeSetRsp(answer, block.data());
    core_.Command(1, kSetRsp, block);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/lib9.jar", "/lib0.tar.gz", "/lib2.tar.gz", "/plain3.bin"}));
}

// Each opener's account gets a turn: while one account's events are in
// readers' hands, another account's event goes out next, however large;
// among accounts with as many in hand, the smallest file first.
TEST_F(KoregdCore, AnAccountWithFewerEventsInHandGoesFirst) {
  auto of = [&](const std::string& path, uint32_t uid, int64_t size) {
    Event e = Access(path);
    e.uid = uid;
    e.key = CacheKey{{1, static_cast<uint64_t>(path.size())}, size, 0};
    return e;
  };
  ASSERT_EQ(core_.Open(1, 100), 0);
  ASSERT_EQ(core_.Open(2, 101), 0);
  ASSERT_EQ(core_.Open(3, 102), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Submit(of("/b1.zip", 1001, 11000));
  core_.Submit(of("/b2.zip", 1001, 11000));
  core_.Submit(of("/clean.zip", 1002, 64 << 20));
  core_.Submit(of("/b3.zip", 1001, 11000));
  std::vector<std::string> paths;
  for (uint64_t reader : {1, 2, 3}) {
    core_.Command(reader, kGetAct, GetActBlock(4096));
    paths.push_back(replies_[reader].back().data);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/b1.zip", "/clean.zip", "/b2.zip"}));

  // Also when the flooding account's events are all past half their wait
  // (no wait at all) and the other account's arrives last.
  std::map<uint64_t, std::vector<Reply>> replies;
  DeviceCore urgent([&](uint64_t c, const Reply& r) { replies[c].push_back(r); }, [](const Event&, uint32_t, Outcome) {},
                    std::chrono::milliseconds(0), 1);
  ASSERT_EQ(urgent.Open(1, 100), 0);
  ASSERT_EQ(urgent.Open(2, 101), 0);
  urgent.Command(1, kSetEg, Word(kEgEnable));
  urgent.Submit(of("/b1.zip", 1001, 11000));
  urgent.Command(1, kGetAct, GetActBlock(4096));
  urgent.Submit(of("/b2.zip", 1001, 11000));
  urgent.Submit(of("/b3.zip", 1001, 11000));
  urgent.Submit(of("/eicar.com", 1002, 68));
  urgent.Command(2, kGetAct, GetActBlock(4096));
  EXPECT_EQ(replies[2].back().data, "/eicar.com");
}

// An answer to an event the device no longer holds fails with ENOENT (the
// reader is not at fault); one that names an event it was not handed, or
// with the wrong tokens, with EINVAL.
TEST_F(KoregdCore, LateAnswersAreEnoentForgedOnesEinval) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  ASSERT_EQ(core_.Open(2, 101), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Command(1, kGetAct, GetActBlock(4096));
  core_.Submit(Access("/a"));
  GetActRequest out;
  DecodeGetActOutput(replies_[1].back().block.data(), &out);
  auto answer = [&](uint64_t connection, SetRspRequest request) {
    std::vector<uint8_t> block(kSetRspSize);
    EncodeSetRsp(request, block.data());
    core_.Command(connection, kSetRsp, block);
    return replies_[connection].back().error;
  };
  EXPECT_EQ(answer(1, {out.token1, out.token2, kVerdictDeny, out.token3 + 1}), EINVAL);
  EXPECT_EQ(answer(2, {out.token1, 2, kVerdictDeny, out.token3}), EINVAL);
  EXPECT_EQ(answer(1, {out.token1, out.token2, kVerdictDeny, out.token3}), 0);
  EXPECT_EQ(answer(1, {out.token1, out.token2, kVerdictDeny, out.token3}), ENOENT);
  EXPECT_EQ(answer(1, {out.token1 + 100, out.token2, kVerdictDeny, out.token3}), ENOENT);
}

}  // namespace

namespace {

// A reader that asks with the long block learns the opened file and its
// opener; one that asks with the 36-byte block gets that block, as before.
TEST_F(KoregdCore, TheLongFetchCarriesTheOpenedFileAndItsOpener) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  ASSERT_EQ(core_.Open(2, 101), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  std::vector<uint8_t> wide = GetActBlock(4096);
  wide.resize(kGetActIdentitySize);
  core_.Command(1, kGetAct, wide);
  Event live = Access("/w/f");
  live.file = FileId{0x801, 0x123456789ull};
  live.uid = 1001;
  core_.Submit(live);
  ASSERT_EQ(replies_[1].size(), 2u);
  const Reply& r = replies_[1][1];
  ASSERT_EQ(r.block.size(), kGetActIdentitySize);
  GetActRequest out;
  DecodeGetActOutput(r.block.data(), &out);
  DecodeGetActIdentity(r.block.data(), &out);
  EXPECT_TRUE(out.hasIdentity);
  EXPECT_EQ(out.fileDev, 0x801u);
  EXPECT_EQ(out.fileIno, 0x123456789ull);
  EXPECT_EQ(out.openerUid, 1001u);

  // A scripted event has no identity; the short fetch gets the short block.
  core_.Command(1, kGetAct, wide);
  core_.Submit(Access("/w/scripted"));
  DecodeGetActIdentity(replies_[1].back().block.data(), &out);
  EXPECT_FALSE(out.hasIdentity);
  core_.Command(2, kGetAct, GetActBlock(4096));
  core_.Submit(live);
  ASSERT_EQ(replies_[2].size(), 1u);
  EXPECT_EQ(replies_[2][0].block.size(), kGetActSize);
}

}  // namespace

namespace {

// A clean verdict puts the file in the cache only when no writer holds it
// open (the writer check) and its writes were watched from its hand-over.
TEST_F(KoregdCore, ACleanVerdictCachesOnlyAWatchedFileNoWriterHolds) {
  bool writers = true;
  int watched = 0;
  core_.SetWatcher([&](const Event&) {
    ++watched;
    return DeviceCore::Watch::kWatched;
  });
  core_.SetWriterCheck([&](const Event&) { return writers; });
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Command(1, kCacheSet, Word(1));
  // Handed to the reader and answered clean; true when it is then cached.
  auto cleanThenCached = [&](const Event& e, uint32_t cacheWhileHanded) {
    core_.Command(1, kCacheSet, Word(cacheWhileHanded));
    core_.Command(1, kGetAct, GetActBlock(4096));
    core_.Submit(e);
    GetActRequest out;
    DecodeGetActOutput(replies_[1].back().block.data(), &out);
    core_.Command(1, kCacheSet, Word(1));
    std::vector<uint8_t> block(kSetRspSize);
    EncodeSetRsp({out.token1, out.token2, kVerdictAllow, out.token3}, block.data());
    core_.Command(1, kSetRsp, block);
    const bool cached = core_.StateText().find("cache entries: 1\n") != std::string::npos;
    core_.Command(1, kCacheFlush, {});
    return cached;
  };
  Event e = Access("/w/f");
  e.key = CacheKey{{1, 2}, 10, 0};
  EXPECT_FALSE(cleanThenCached(e, 1)) << "cached while open for writing";
  writers = false;
  EXPECT_TRUE(cleanThenCached(e, 1));
  EXPECT_EQ(watched, 2);

  Event other = Access("/w/g");
  other.key = CacheKey{{1, 3}, 10, 0};
  EXPECT_FALSE(cleanThenCached(other, 0)) << "cached unwatched";
}

// The opener's uid is read (from /proc, in koregd) only for an event that
// may wait: an open answered from the cache costs no such read.
TEST_F(KoregdCore, TheOpenersUidIsReadOnlyForAnEventThatWaits) {
  std::vector<pid_t> read;
  core_.SetUidReader([&](pid_t pid) {
    read.push_back(pid);
    return 1001u;
  });
  core_.SetWatcher([](const Event&) { return DeviceCore::Watch::kWatched; });
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Command(1, kCacheSet, Word(1));
  std::vector<uint8_t> wide = GetActBlock(4096);
  wide.resize(kGetActIdentitySize);
  core_.Command(1, kGetAct, wide);
  Event e = Access("/w/f", 777);
  e.file = FileId{1, 2};
  e.key = CacheKey{{1, 2}, 10, 0};
  e.uidUnread = true;
  core_.Submit(e);
  ASSERT_EQ(read, std::vector<pid_t>{777});
  GetActRequest out;
  DecodeGetActOutput(replies_[1].back().block.data(), &out);
  DecodeGetActIdentity(replies_[1].back().block.data(), &out);
  EXPECT_EQ(out.openerUid, 1001u);
  std::vector<uint8_t> block(kSetRspSize);
  EncodeSetRsp({out.token1, out.token2, kVerdictAllow, out.token3}, block.data());
  core_.Command(1, kSetRsp, block);

  core_.Submit(e);
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[1].outcome, Outcome::kCached);
  EXPECT_EQ(read.size(), 1u) << "the uid was read for a cached open";
}

// The opened file goes with a live event's reply only to a long fetch that
// asks for it; a scripted event has none, and a fetch that does not ask
// gets the reply it always got.
TEST_F(KoregdCore, ALongFetchThatAsksGetsTheLiveEventsDescriptor) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Command(1, kSetFl, Word(kFlagReads));
  std::vector<uint8_t> asks = GetActBlock(4096);
  asks.resize(kGetActIdentitySize);
  PutU32(asks.data() + kGetActSize, kGetActWantDescriptor);
  std::vector<uint8_t> plain = GetActBlock(4096);
  plain.resize(kGetActIdentitySize);
  Event live = Access("/w/f");
  live.source = Source::kLive;
  live.origin = 41;  // the fanotify event's descriptor
  live.file = FileId{0x801, 0x99};
  GetActRequest out;

  core_.Command(1, kGetAct, asks);
  core_.Submit(live);
  ASSERT_EQ(replies_[1].size(), 3u);
  EXPECT_EQ(replies_[1][2].descriptor, 41);
  EXPECT_TRUE(DecodeGetActIdentity(replies_[1][2].block.data(), &out));
  EXPECT_TRUE(out.hasIdentity);

  core_.Command(1, kGetAct, asks);
  core_.Submit(Access("/w/scripted"));
  EXPECT_EQ(replies_[1].back().descriptor, -1);
  EXPECT_FALSE(DecodeGetActIdentity(replies_[1].back().block.data(), &out));

  core_.Command(1, kGetAct, plain);
  live.origin = 42;
  core_.Submit(live);
  EXPECT_EQ(replies_[1].back().descriptor, -1);
  EXPECT_FALSE(DecodeGetActIdentity(replies_[1].back().block.data(), &out));
  EXPECT_TRUE(out.hasIdentity);
}

}  // namespace

namespace {

// An access read back outside the trees is handed on marked so, and its
// clean verdict leaves nothing in the cache: the next open of the file is
// asked about again. The same file inside the trees is cached as before.
TEST_F(KoregdCore, AnAccessReadBackOutsideTheTreesIsNeverCached) {
  ASSERT_EQ(core_.Open(1, 100), 0);
  core_.Command(1, kSetEg, Word(kEgEnable));
  core_.Command(1, kCacheSet, Word(1));
  std::vector<uint8_t> wide = GetActBlock(4096);
  wide.resize(kGetActIdentitySize);
  auto answerClean = [&](bool outside) {
    Event e = Access("/elsewhere/f");
    e.key = CacheKey{{1, 7}, 5, 0};
    e.outsideTrees = outside;
    core_.Command(1, kGetAct, wide);
    core_.Submit(e);
    const Reply r = replies_[1].back();
    GetActRequest out;
    DecodeGetActOutput(r.block.data(), &out);
    DecodeGetActIdentity(r.block.data(), &out);
    EXPECT_EQ(out.outsideTrees, outside);
    SetRspRequest answer{out.token1, out.token2, kVerdictAllow, out.token3};
    std::vector<uint8_t> block(kSetRspSize);
    EncodeSetRsp(answer, block.data());
    core_.Command(1, kSetRsp, block);
  };
  answerClean(true);
  answerClean(true);
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_[1].outcome, Outcome::kVerdict);
  answerClean(false);
  Event again = Access("/elsewhere/f");
  again.key = CacheKey{{1, 7}, 5, 0};
  core_.Submit(again);
  ASSERT_EQ(done_.size(), 4u);
  EXPECT_EQ(done_[3].outcome, Outcome::kCached);
}

}  // namespace
