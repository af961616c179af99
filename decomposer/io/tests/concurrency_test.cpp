// Many scanning threads share one IO object over one file system while
// filters come and go. Meant to run under ThreadSanitizer as well.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "decomposer/io/declock.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

// Eight threads each copy a disk file into a memory file and on to a second disk file, while a
// ninth adds and removes a filter; a separate test puts the recursive lock under contention. The
// workers count mismatches in an atomic, and the main thread checks the totals once it has joined
// them. Each worker has its own file names, so what they contend for is the IO object, the memory
// budget and the filter list.
class ConcurrencyTest : public IoFixture {};

TEST_F(ConcurrencyTest, ThreadsCopyThroughSpillingMemoryFilesWhileFiltersChange) {
  files->SetMemoryBudget(64 * 1024);
  files->SetMemFileLimit(16 * 1024);
  std::vector<std::string> sources;
  for (int t = 0; t < 8; ++t) {
    sources.push_back(scratch / ("src" + std::to_string(t)));
    // Sizes run from 20000 to 41000 bytes, all above the 16384-byte limit, so each memory file
    // outgrows it partway: ten writes of 1500 make 15000, the eleventh 16500.
    WriteDisk(sources.back(), Pattern(size_t(20000 + 3000 * t), t));
  }
  std::atomic<bool> done{false};
  std::thread filterer([&] {
    while (!done.load()) {
      auto* filter = new CIOFilter();
      DecAddIOFilter(filter);
      std::this_thread::yield();
      DecRemoveIOFilter(filter);
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      manager->PushIO(io);
      for (int round = 0; round < 10; ++round) {
        std::string mem = "mem://t" + std::to_string(t);
        std::string out = scratch / ("out" + std::to_string(t));
        DecFile in = dec_fopen(sources[t].c_str(), "rb");
        DecFile m = dec_fopen(mem.c_str(), "w+b");
        char buffer[1500];
        size_t n;
        while ((n = dec_fread(buffer, 1, sizeof buffer, in)) > 0) dec_fwrite(buffer, 1, n, m);
        dec_fclose(in);
        dec_rewind(m);
        DecFile o = dec_fopen(out.c_str(), "wb");
        while ((n = dec_fread(buffer, 1, sizeof buffer, m)) > 0) dec_fwrite(buffer, 1, n, o);
        dec_fclose(o);
        dec_fclose(m);
        if (dec_remove(mem.c_str()) != 0 || ReadDisk(out) != ReadDisk(sources[t])) failures++;
      }
      manager->PopIO(io);
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so filters keep changing through the last copy.
  done = true;
  filterer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(base->SpillCount(), 0u);
  EXPECT_EQ(base->MemoryInUse(), 0u);
}

// The memory-file table's lock: taken again by its holder, and held by one
// thread at a time however many wait (a lost update shows a second holder).
TEST(RecursiveLock, NestsAndExcludesUnderContention) {
  decomposer::CDecRecursiveLock lock;
  uint64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard<decomposer::CDecRecursiveLock> outer(lock);
        const uint64_t seen = counter;
        {
          std::lock_guard<decomposer::CDecRecursiveLock> inner(lock);
          // Releasing the inner guard must leave the lock held: a seen of 10 becomes 11 here and
          // 12 below, with no other thread let in between.
          counter = seen + 1;
        }
        if (i % 64 == 0) std::this_thread::yield();
        counter += 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 6u * 20000u * 2u);
}

}  // namespace
