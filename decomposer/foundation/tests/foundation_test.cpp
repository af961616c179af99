/*
 * Checks the status records, reference counts, recursive mutex and work-block allocator through
 * their public calls. The tests share no mutable fixture, so each builds its own objects and can
 * run alone. In the status tests an entry is created with `new` and attaches itself to the Status
 * passed as its last argument; the test then reads it back through counts, lookups or its text.
 * Exact texts are compared, so a change to a name, a separator or a location code shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "decomposer/foundation/hugepages.h"
#include "decomposer/foundation/mutex.h"
#include "decomposer/foundation/status.h"

using namespace foundation;

namespace {

// On failure the result is the entry count of the status that GetText returned, such as "<1>", so
// a failed comparison prints something readable instead of building a string from null.
std::string Text(const Status& s) {
  const char* text = nullptr;
  Status r = s.GetText(text);
  return r.IsOK() && text ? text : "<" + std::to_string(r.GetEntryCount()) + ">";
}

const char* kLockWhere = "foundation::Lock::Lock(foundation::Mutex&, foundation::Status&)";

// A null location drops the bracketed part, a code outside the name table (7 or -1) becomes
// UnknownStatusCode?, and a severity without a name (9) becomes Unknown.
TEST(StatusTest, TextFormsOfEntries) {
  struct Case {
    int32_t severity, code;
    const char* location;
    const char* text;
  } cases[] = {
      {STATUS_ERROR, 0, "F_ID33", "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_OUT_OF_MEMORY,[F_ID33]"},
      {STATUS_ERROR, 3, nullptr, "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INVALID_PARAMETER"},
      {STATUS_ERROR, 7, kLockWhere, "Name=SystemStatus,Type=STATUS_ERROR,Code=UnknownStatusCode?,[foundation::Lock::Lock(foundation::Mutex&, foundation::Status&)]"},
      {STATUS_ERROR, -1, nullptr, "Name=SystemStatus,Type=STATUS_ERROR,Code=UnknownStatusCode?"},
      {STATUS_WARNING, 6, "X", "Name=SystemStatus,Type=STATUS_WARNING,Code=SYSTEM_STATUS_DANGLING_REFERENCES,[X]"},
      {STATUS_INFORMATION, 1, nullptr, "Name=SystemStatus,Type=STATUS_INFORMATION,Code=SYSTEM_STATUS_INDEX_OUT_OF_RANGE"},
      {9, 2, nullptr, "Name=SystemStatus,Type=Unknown,Code=SYSTEM_STATUS_UNINITIALIZED"},
  };
  for (const Case& c : cases) {
    Status s;
    // The pointer is not kept, because the constructor hands the entry to `s`.
    new GenericIStatus(c.severity, c.code, "SystemStatus", c.location, SystemStatus::CodeNames(),
                       SystemStatus::kCodeNameCount, s);
    EXPECT_EQ(Text(s), c.text);
  }
  Status unnamed;
  // Code 0 has a name in the table used above; with no table and a count of 0 it must fall back to
  // the unknown text.
  new GenericIStatus(STATUS_ERROR, 0, nullptr, nullptr, nullptr, 0, unnamed);
  EXPECT_EQ(Text(unnamed), "Name=-NotSpecified-,Type=STATUS_ERROR,Code=UnknownStatusCode?");
}

// Having entries is not the same as having failed: an information entry is counted but leaves IsOK
// true, while a single warning makes it false.
TEST(StatusTest, SuccessAndSeverities) {
  Status empty;
  EXPECT_TRUE(empty.IsOK());
  EXPECT_EQ(empty.GetEntryCount(), 0u);
  Status info;
  new GenericIStatus(STATUS_INFORMATION, 0, "SystemStatus", nullptr, nullptr, 0, info);
  EXPECT_TRUE(info.IsOK());
  EXPECT_EQ(info.GetCount(STATUS_INFORMATION), 1u);
  Status warning;
  new GenericIStatus(STATUS_WARNING, 0, "SystemStatus", nullptr, nullptr, 0, warning);
  EXPECT_FALSE(warning.IsOK());
  EXPECT_TRUE(warning.HasSeverity(STATUS_WARNING));
  EXPECT_FALSE(warning.HasSeverity(STATUS_ERROR));
  EXPECT_EQ(warning.GetCount(5), 0u);
}

// Sharing starts only once there is a record. `copy` is taken after the first entry, so adding
// through it brings `s` to 2; `b` is copied from an empty status and gets a record of its own,
// leaving `a` at 0.
TEST(StatusTest, CopiesShareTheRecordAndEmptyCopiesDoNot) {
  Status s = MakeStatus(0, "F_ID1");
  Status copy = s;
  AddSystemStatus(1, copy, "F_ID38");
  EXPECT_EQ(s.GetEntryCount(), 2u);
  EXPECT_TRUE(s == copy);

  Status a;
  Status b = a;
  AddSystemStatus(1, b, "F_ID2");
  EXPECT_EQ(a.GetEntryCount(), 0u);
  EXPECT_EQ(b.GetEntryCount(), 1u);
  b = b;  // self-assignment keeps the record
  EXPECT_EQ(b.GetEntryCount(), 1u);
}

TEST(StatusTest, JoinedTextIsCachedUntilAnEntryIsAdded) {
  Status s = MakeStatus(0, "F_ID1");
  AddSystemStatus(1, s, "F_ID2");
  AddSystemStatus(2, s, "F_ID3");
  const char* first = nullptr;
  ASSERT_TRUE(s.GetText(first).IsOK());
  // Copied out now, because the comparison after the next entry must not depend on the old buffer
  // still existing.
  std::string text = first;
  EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 2);
  const char* again = nullptr;
  ASSERT_TRUE(s.GetText(again).IsOK());
  // Equal pointers, not just equal texts, show that the second call did not build the text again.
  EXPECT_EQ(first, again);
  AddSystemStatus(3, s, "F_ID4");
  ASSERT_TRUE(s.GetText(again).IsOK());
  EXPECT_EQ(std::string(again), text + "|Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INVALID_PARAMETER,[F_ID4]");

  Status empty;
  const char* untouched = "x";
  Status r = empty.GetText(untouched);
  EXPECT_TRUE(r.Contains(STATUS_ERROR, SystemStatus::GetTypeName(), 2));
  EXPECT_STREQ(untouched, "x");
  EXPECT_EQ(Text(r), "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_UNINITIALIZED,[F_ID34]");
}

TEST(StatusTest, EntriesByIndexAndSeverity) {
  Status s;
  // Errors with codes 0 to 4 take indexes 0 to 4 and the warning below takes 5, so 6 is the first
  // index out of range.
  for (int i = 0; i < 5; ++i) AddSystemStatus(i, s, "F_ID9");
  new GenericIStatus(STATUS_WARNING, 4, "Other", nullptr, nullptr, 0, s);
  // A recognisable non-null value shows that a failed lookup by plain index leaves the output
  // alone; the lookup by severity sets it to null when it fails, as checked further down.
  IStatus* entry = reinterpret_cast<IStatus*>(0x1);
  Status r = s.GetEntry(6, entry);
  EXPECT_EQ(entry, reinterpret_cast<IStatus*>(0x1));
  EXPECT_EQ(Text(r), "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_INDEX_OUT_OF_RANGE,[F_ID38]");
  // With a severity given, the index counts only entries of that severity: warning 0 is entry 5
  // overall.
  ASSERT_TRUE(s.GetEntry(0, STATUS_WARNING, entry).IsOK());
  EXPECT_TRUE(entry->IsType("Other"));
  EXPECT_FALSE(entry->IsType(nullptr));
  EXPECT_FALSE(s.GetEntry(1, STATUS_WARNING, entry).IsOK());
  EXPECT_EQ(entry, nullptr);
  ASSERT_TRUE(s.GetEntry(3, STATUS_ERROR, entry).IsOK());
  EXPECT_EQ(entry->GetCode(), 3);

  Status none;
  EXPECT_TRUE(none.GetEntry(0, entry).Contains(STATUS_ERROR, "SystemStatus", 2));
}

TEST(StatusTest, ContainsLooksAtErrorEntriesOnly) {
  EXPECT_TRUE(MakeStatus(0, "F_ID33").Contains(STATUS_ERROR, SystemStatus::GetTypeName(), 0));
  EXPECT_FALSE(Status().Contains(STATUS_ERROR, SystemStatus::GetTypeName(), 0));
  EXPECT_FALSE(MakeStatus(0, "F_ID33").Contains(STATUS_ERROR, SystemStatus::GetTypeName(), 1));
  EXPECT_FALSE(MakeStatus(0, "F_ID33").Contains(STATUS_ERROR, "AttributeStatus", 0));
  Status warning;
  new GenericIStatus(STATUS_WARNING, 0, "SystemStatus", nullptr, nullptr, 0, warning);
  // Type, code and the requested severity all match here, and the answer is still false because
  // the entry is not an error.
  EXPECT_FALSE(warning.Contains(STATUS_WARNING, "SystemStatus", 0));
}

TEST(StatusTest, ReserveOutOfMemoryStatusIsReady) {
  const Status* reserve = SystemStatus::Reserve();
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(Text(*reserve), "Name=SystemStatus,Type=STATUS_ERROR,Code=SYSTEM_STATUS_OUT_OF_MEMORY,[F_ID37]");
  // Constructing another SystemStatus must not replace the reserve that already exists.
  SystemStatus wrongGuards(1, 2);
  EXPECT_EQ(SystemStatus::Reserve(), reserve);
}

// Reports its destruction through an int owned by the test, which can still be read after the
// object is gone.
struct Counted : ReferenceCounted {
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  int* deaths_;
};

// A new object starts at count 0, so the first Release must neither go below zero nor delete.
// After two AddRef calls it takes two Release calls to delete it.
TEST(ReferenceCountedTest, ReleaseAtZeroDoesNothingAndLastReleaseDeletes) {
  int deaths = 0;
  Counted* c = new Counted(&deaths);
  c->Release();
  EXPECT_EQ(c->GetReferenceCount(), 0);
  EXPECT_EQ(deaths, 0);
  c->AddRef();
  c->AddRef();
  c->Release();
  EXPECT_EQ(deaths, 0);
  c->Release();
  EXPECT_EQ(deaths, 1);
}

TEST(ReferenceCountedTest, ReferencesTakenAndDroppedOnManyThreads) {
  int deaths = 0;
  Counted* c = new Counted(&deaths);
  // This reference keeps the count at 1 or more while the workers run, so none of their 80,000
  // releases may delete the object; only the final Release below does.
  c->AddRef();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([c] {
      for (int i = 0; i < 10000; ++i) {
        c->AddRef();
        c->Release();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(deaths, 0);
  c->Release();
  EXPECT_EQ(deaths, 1);
}

TEST(LockTest, RecursiveAndMovedGuardsUnlockOnce) {
  Status s;
  Mutex m(s);
  ASSERT_TRUE(s.IsOK());
  {
    Lock outer(m, s);
    Lock inner(m, s);  // the holder locks again without blocking
    EXPECT_TRUE(s.IsOK());
    EXPECT_TRUE(outer.Holds() && inner.Holds());
  }
  {
    Lock a(m, s);
    // Construction from another guard moves the hold, leaving `a` with nothing to unlock.
    Lock b(a);
    EXPECT_FALSE(a.Holds());
    Lock c;
    c = b;
    EXPECT_FALSE(b.Holds());
    c = c;
    EXPECT_TRUE(c.Holds());
  }
  // After every guard is gone another thread takes the mutex at once.
  std::atomic<bool> taken{false};
  // A separate thread is needed: this one could lock the recursive mutex again even if a guard had
  // left it held.
  std::thread([&] {
    Status t;
    Lock l(m, t);
    taken = t.IsOK() && l.Holds();
  }).join();
  EXPECT_TRUE(taken);
}

}  // namespace

// A decoder's work block: small ones as malloc gives them; large ones on a
// huge-page boundary and writable to their last byte; a size that cannot
// be rounded up to whole huge pages is refused, never wrapped round.
TEST(WorkBlockTest, AlignsLargeBlocksAndRefusesOverflow) {
  // Sizes from 1 MiB up must be aligned; `from - 1` and `from` test both sides of that limit. A
  // size of 0 must still give a block, though nothing is written to it.
  const size_t from = size_t(1) << 20;
  for (size_t n : {size_t(0), size_t(100), from - 1, from, size_t(3600000), size_t(8) << 20}) {
    std::unique_ptr<uint8_t, decltype(&free)> block(
        static_cast<uint8_t*>(decomposer::DecMallocWorkBlock(n, from)), &free);
    ASSERT_NE(block, nullptr) << n;
    if (n >= from) {
      EXPECT_EQ(uintptr_t(block.get()) % decomposer::kDecHugePage, 0u) << n;
    }
    if (n) {
      block.get()[0] = 1;
      block.get()[n - 1] = 2;
    }
  }
  EXPECT_EQ(decomposer::DecMallocWorkBlock(SIZE_MAX - 100, from), nullptr);
}
