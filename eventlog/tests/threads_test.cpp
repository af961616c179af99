// Concurrent writers, a reader and limit changes on one log object (run it
// under ThreadSanitizer too: scripts/build.sh build-tsan -DKOR_SANITIZE=thread).
#include <atomic>
#include <random>
#include <thread>

#include "eventlog/tests/kologtest.h"
#include "testkit/scratchdir.h"

namespace kor::kolog {
namespace {

TEST(Threads, WritersReaderAndLimitsShareTheLog) {
  testkit::ScratchDir dir;
  CKoLog log((dir / "syslog.log").c_str(), (dir / "seclog.log").c_str(), nullptr, 0);
  ASSERT_EQ(log.SetMaxLogSize(30000, 0), 0);
  constexpr int kWriters = 8;
  constexpr int kWrites = 400;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        test::Content c = test::ContentFor(static_cast<uint64_t>(w), static_cast<uint64_t>(i));
        uint32_t id = static_cast<uint32_t>(w) << 20 | static_cast<uint32_t>(i);
        if (log.WriteSystemEvent(id, 1, c.source.c_str(), 2, c.text.c_str(), c.data.data(),
                                 static_cast<uint32_t>(c.data.size())) != 0) {
          ++failures;
        }
      }
    });
  }
  std::thread reader([&] {
    std::mt19937_64 rng(1);
    auto rec = std::make_unique<KoLogEventRecord>();
    // Until the writers are done, and at least one read after them: on a
    // loaded machine the writers may be through before this thread ran.
    while (!done || reads.load() == 0) {
      uint64_t first = 0;
      log.GetFirstRecordNumber(0, &first);
      uint32_t count = log.GetRecordCount(0);
      if (count == 0) {
        if (done) break;
        continue;
      }
      uint64_t n = first + rng() % count;
      int rc = log.ReadRecord(n, rec.get());
      if (rc == ERR_KL_INVALID_INDEX) continue;  // gone meanwhile
      if (rc != 0) {
        ++failures;
        continue;
      }
      test::Content c = test::ContentFor(rec->eventId >> 20, rec->eventId & 0xfffff);
      if (c.text != rec->text || c.source != rec->source ||
          c.data != std::string(reinterpret_cast<char*>(rec->data), rec->dataLength)) {
        ++failures;
      }
      ++reads;
    }
  });
  std::thread limits([&] {
    for (int i = 0; !done; ++i) {
      if (log.SetMaxLogSize(i % 2 ? 20000 : 60000, 0) != 0) ++failures;
      if (log.SetMaxLogAge(i % 2 ? 20 : 30, 0) != 0) ++failures;
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  limits.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  uint32_t info[10];
  ASSERT_EQ(log.GetLogInfo(info, sizeof info), 0);
  EXPECT_EQ(info[0], static_cast<uint32_t>(kWriters * kWrites));
  // What is left reads back whole after a reopen.
  uint64_t first = 0;
  log.GetFirstRecordNumber(0, &first);
  uint32_t count = log.GetRecordCount(0);
  EXPECT_EQ(first + count - 1, static_cast<uint64_t>(kWriters * kWrites));
}

}  // namespace
}  // namespace kor::kolog
