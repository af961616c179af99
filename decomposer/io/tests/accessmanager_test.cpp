// The IO access manager, the IO objects and the dec_* calls' own rules.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <new>
#include <thread>

#include "decomposer/core/decutil.h"
#include "decomposer/io/tests/iofixture.h"

namespace {

// An IO object that is never called: it only has to be told apart.
IDecIO* FakeIO(int n) { return reinterpret_cast<IDecIO*>(uintptr_t(0x1000 * n)); }

// gtest builds a new fixture object for each test, so every test here starts with an empty stack,
// no filters and no delegate.
class ManagerTest : public ::testing::Test {
 protected:
  CDecIOAccessManager manager;  // a private manager, not the singleton
};

// The null push is answered with 0 but takes no place on the stack: after three pushes, two pops
// already leave the thread without an entry, which index -1 shows.
TEST_F(ManagerTest, PushAndPopFollowTheStackEvenAfterCaching) {
  EXPECT_EQ(manager.PushIO(nullptr), 0);
  EXPECT_EQ(manager.GetCurrentIO(), nullptr);
  ASSERT_EQ(manager.PushIO(FakeIO(1)), 0);
  ASSERT_EQ(manager.PushIO(FakeIO(2)), 0);
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(2));  // cached now
  manager.PopIO(nullptr);
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(1));
  manager.PopIO(nullptr);
  EXPECT_EQ(manager.GetCurrentIO(), nullptr);
  EXPECT_EQ(manager.ThreadIndexForTest(), -1);
  manager.PopIO(nullptr);  // nothing to pop: no change
}

// Each thread remembers its answer: two managers on one thread, and a
// manager made where a destroyed one lay, never give each other's object.
TEST_F(ManagerTest, RememberedAnswersBelongToTheirManager) {
  CDecIOAccessManager other;
  ASSERT_EQ(manager.PushIO(FakeIO(1)), 0);
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(1));
  // Asked right after the first manager answered on this thread. An answer remembered without its
  // manager would give FakeIO(1) here instead of null.
  EXPECT_EQ(other.GetCurrentIO(), nullptr);
  ASSERT_EQ(other.PushIO(FakeIO(2)), 0);
  EXPECT_EQ(other.GetCurrentIO(), FakeIO(2));
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(1));
  other.PopIO(nullptr);
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(1));
  manager.PopIO(nullptr);

  // Raw aligned storage puts the second manager at exactly the address of the first, so an answer
  // matched by address alone would pass for the new manager's own.
  alignas(CDecIOAccessManager) unsigned char place[sizeof(CDecIOAccessManager)];
  auto* first = new (place) CDecIOAccessManager();
  ASSERT_EQ(first->PushIO(FakeIO(3)), 0);
  EXPECT_EQ(first->GetCurrentIO(), FakeIO(3));
  // Destroyed with FakeIO(3) still pushed, so no pop has cleared what the thread remembers.
  // Placement new needs this explicit destructor call.
  first->~CDecIOAccessManager();
  auto* second = new (place) CDecIOAccessManager();
  EXPECT_EQ(second->GetCurrentIO(), nullptr);
  second->~CDecIOAccessManager();
}

TEST_F(ManagerTest, DeepStacksGrowPastTheInlineItems) {
  for (int i = 1; i <= 50; ++i) ASSERT_EQ(manager.PushIO(FakeIO(i)), 0);
  // Popping from 50 down to 1 checks that growing kept each item and its order, not just the top.
  for (int i = 50; i >= 1; --i) {
    EXPECT_EQ(manager.GetCurrentIO(), FakeIO(i));
    manager.PopIO(nullptr);
  }
}

TEST_F(ManagerTest, ThreadsHaveTheirOwnObjectsAndBorrowTheLowest) {
  EXPECT_EQ(manager.GetCurrentIO(), nullptr);
  ASSERT_EQ(manager.PushIO(FakeIO(1)), 0);
  IDecIO* borrowed = nullptr;
  // This thread pushes nothing, so it gets the object at the bottom of another thread's stack. The
  // join makes the plain variable safe to read afterwards.
  std::thread([&] { borrowed = manager.GetCurrentIO(); }).join();
  EXPECT_EQ(borrowed, FakeIO(1));

  // Two threads alternating call by call each see their own object.
  std::atomic<int> turn{0};
  bool allOwn = true;
  // The parity of `turn` hands over control: even for the main thread, odd for this one. Each side
  // raises it only in its own turn, so both make 200 calls, strictly alternating. `allOwn` can be
  // a plain bool because it is read only after the join.
  std::thread other([&] {
    manager.PushIO(FakeIO(2));
    for (int i = 0; i < 200; ++i) {
      while (turn.load() % 2 != 1) {
      }
      allOwn = allOwn && manager.GetCurrentIO() == FakeIO(2);
      turn++;
    }
    manager.PopIO(nullptr);
  });
  for (int i = 0; i < 200; ++i) {
    while (turn.load() % 2 != 0) {
    }
    // EXPECT, not ASSERT: a fatal failure would return from the test while `other` is still
    // joinable, and the std::thread destructor would then terminate the program.
    EXPECT_EQ(manager.GetCurrentIO(), FakeIO(1));
    turn++;
  }
  other.join();
  EXPECT_TRUE(allOwn);
}

TEST_F(ManagerTest, FreedEntryIsTakenByTheNextThread) {
  // -2 differs from -1, the index of a thread without an entry, so a result that was never stored
  // would show up.
  int32_t first = -2, second = -2;
  std::thread([&] {
    manager.PushIO(FakeIO(1));
    first = manager.ThreadIndexForTest();
    manager.PopIO(nullptr);
  }).join();
  ASSERT_EQ(manager.PushIO(FakeIO(2)), 0);
  // Entry 0 was freed by the first thread and then taken by the main thread's push, which is still
  // in place, so this thread has to get entry 1.
  std::thread([&] {
    manager.PushIO(FakeIO(3));
    second = manager.ThreadIndexForTest();
    manager.PopIO(nullptr);
  }).join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(manager.ThreadIndexForTest(), 0);
  EXPECT_EQ(second, 1);
  manager.PopIO(nullptr);
}

// Counts its destructions in an int owned by the test, which can still be read when the filter is
// gone. That int must outlive the filter.
class CountingFilter : public CIOFilter {
 public:
  explicit CountingFilter(int* deaths) : deaths_(deaths) {}
  ~CountingFilter() override { ++*deaths_; }

 private:
  int* deaths_;
};

TEST_F(ManagerTest, FilterCountAndReferences) {
  int deaths = 0;
  auto* filter = new CountingFilter(&deaths);
  filter->AddRef();  // the test's own reference
  manager.AddFilter(filter);
  EXPECT_EQ(manager.GetFilterCount(), 1u);
  // A new filter starts at zero references: one is the test's, the other was taken by AddFilter
  // and is given back by RemoveFilter.
  EXPECT_EQ(filter->GetReferenceCount(), 2);
  manager.RemoveFilter(filter);
  EXPECT_EQ(manager.GetFilterCount(), 0u);
  EXPECT_EQ(filter->GetReferenceCount(), 1);
  auto* never = new CountingFilter(&deaths);
  never->AddRef();
  // The second reference keeps the object alive through RemoveFilter, which drops one, so that its
  // count can still be read below.
  never->AddRef();
  manager.RemoveFilter(never);  // not listed: the count stays, one reference goes
  EXPECT_EQ(manager.GetFilterCount(), 0u);
  EXPECT_EQ(never->GetReferenceCount(), 1);
  never->Release();
  filter->Release();
  EXPECT_EQ(deaths, 2);
}

TEST_F(ManagerTest, DelegateRules) {
  CDecIOAccessManager target;
  manager.SetDelegate(&manager);  // itself: ignored
  ASSERT_EQ(manager.PushIO(FakeIO(1)), 0);
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(1));
  manager.PopIO(nullptr);

  manager.SetDelegate(&target);
  ASSERT_EQ(target.PushIO(FakeIO(7)), 0);
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(7));
  int deaths = 0;
  auto* filter = new CountingFilter(&deaths);
  // The test holds no reference of its own here, so the one taken by AddFilter is the last and
  // RemoveFilter destroys the filter. The call lands on the delegate, hence both managers report
  // one filter.
  manager.AddFilter(filter);
  EXPECT_EQ(target.GetFilterCount(), 1u);
  EXPECT_EQ(manager.GetFilterCount(), 1u);
  manager.RemoveFilter(filter);
  EXPECT_EQ(deaths, 1);
  // Pops the delegate's stack, as the push of FakeIO(7) was made there.
  manager.PopIO(nullptr);
  EXPECT_EQ(target.GetCurrentIO(), nullptr);

  manager.LockDelegate();
  manager.SetDelegate(nullptr);  // locked: ignored
  ASSERT_EQ(target.PushIO(FakeIO(8)), 0);
  EXPECT_EQ(manager.GetCurrentIO(), FakeIO(8));
  target.PopIO(nullptr);
}

TEST(IoObjectsTest, CreateDelegatesOtherManagersAndSetFilesHoldsTheBase) {
  CDecIOAccessManager other;
  IDecIO* io = nullptr;
  ASSERT_EQ(CDecSDKIO::Create(&io, &other), 0);
  IDecFiles* files = nullptr;
  ASSERT_EQ(CFilteredIDecFiles::Create(&files), 0);
  // SetFiles keeps the base file system, not the filtered wrapper. CDecSDKIO already sends its
  // calls through the filters, so keeping the wrapper would run them twice for each call.
  EXPECT_EQ(io->SetFiles(files), files->GetBaseFiles());
  EXPECT_NE(io->GetFiles(), files);
  EXPECT_EQ(io->GetFiles(), static_cast<CFilteredIDecFiles*>(files)->Inner());
  // The other manager now answers for the singleton.
  CDecIOAccessManager::GetInstance()->PushIO(io);
  EXPECT_EQ(other.GetCurrentIO(), io);
  // A locked singleton keeps no delegate of its own.
  CDecIOAccessManager::GetInstance()->SetDelegate(&other);
  EXPECT_EQ(CDecIOAccessManager::GetInstance()->GetCurrentIO(), io);
  CDecIOAccessManager::GetInstance()->PopIO(io);
  // The wrapper owns the file system that `io` points to, so it goes only after `io` has been
  // popped and gets no more calls.
  EXPECT_EQ(CFilteredIDecFiles::Delete(files), 0);
  EXPECT_EQ(CDecSDKIO::Delete(io), 0);
  EXPECT_EQ(CDecSDKIO::Delete(nullptr), 0);
  EXPECT_EQ(CFilteredIDecFiles::Delete(nullptr), 0);
}

class DecCallsTest : public IoFixture {};

TEST_F(DecCallsTest, LargeFilesAndNarrowRecords) {
  std::string path = scratch / "sparse";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length to 5 GiB (5368709120 bytes) without writing data, well past what a signed
  // 32-bit size can hold.
  ASSERT_EQ(ftruncate(fd, 5ll << 30), 0);
  close(fd);
  struct stat narrow;
  // The fill pattern exposes fields that the call leaves untouched. A file too large for the
  // narrow record gives -1, yet the record is filled in, with size 0.
  memset(&narrow, 0xAA, sizeof narrow);
  EXPECT_EQ(dec_stat(path.c_str(), &narrow), -1);
  EXPECT_EQ(narrow.st_size, 0);
  EXPECT_EQ(narrow.st_mode & 07777, 0600u);
  EXPECT_EQ(narrow.st_nlink, 1u);
  struct stat64 wide;
  ASSERT_EQ(dec_stat64(path.c_str(), &wide), 0);
  EXPECT_EQ(wide.st_size, 5ll << 30);
  DecFile f = dec_fopen(path.c_str(), "rb");
  EXPECT_EQ(dec_fstat(f, &narrow), -1);
  ASSERT_EQ(dec_fseek(f, -1, SEEK_END), 0);
  EXPECT_EQ(dec_ftell64(f), (5ll << 30) - 1);
  EXPECT_EQ(dec_ftell(f), -1);
  // The limit from both sides: position 2147483648 no longer fits the narrow result and gives -1,
  // while 2147483647 is still reported. Only the report is limited, the seek itself works.
  ASSERT_EQ(dec_fseek64(f, 0x80000000ll, SEEK_SET), 0);
  EXPECT_EQ(dec_ftell(f), -1);
  ASSERT_EQ(dec_fseek64(f, 0x7FFFFFFFll, SEEK_SET), 0);
  EXPECT_EQ(dec_ftell(f), 0x7FFFFFFF);
  dec_fclose(f);
  Put("mem://small", "12");
  EXPECT_EQ(dec_stat("mem://small", &narrow), 0);
  EXPECT_EQ(narrow.st_size, 2);
  EXPECT_EQ(dec_stat("mem://none", &narrow), -1);
}

// The dec_* calls take the thread's current IO object from an answer kept
// per thread: a push or pop on the singleton is seen by the next call, and
// a thread with no stack of its own borrows this thread's object.
TEST_F(DecCallsTest, CallsFollowTheSingletonsStack) {
  Put("mem://routed", "x");
  EXPECT_EQ(dec_access("mem://routed", 0), 0);
  EXPECT_EQ(dec_access("mem://routed", 0), 0);  // the kept answer
  IDecIO* other = nullptr;
  IDecFiles* otherFiles = nullptr;
  ASSERT_EQ(CDecSDKIO::Create(&other, manager), 0);
  ASSERT_EQ(CFilteredIDecFiles::Create(&otherFiles), 0);
  other->SetFiles(otherFiles);
  ASSERT_EQ(manager->PushIO(other), 0);
  // The second IO object has a file system of its own in which this memory file was never made, so
  // a failure proves that the call went to the new top of the stack.
  EXPECT_EQ(dec_access("mem://routed", 0), -1);
  EXPECT_EQ(dec_fopen("mem://routed", "rb"), nullptr);
  manager->PopIO(other);
  EXPECT_EQ(dec_access("mem://routed", 0), 0);
  DecFile f = dec_fopen("mem://routed", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dec_fgetc(f), 'x');
  EXPECT_EQ(dec_fclose(f), 0);
  int borrowed = -2;
  std::thread([&] { borrowed = dec_access("mem://routed", 0); }).join();
  EXPECT_EQ(borrowed, 0);
  EXPECT_EQ(CFilteredIDecFiles::Delete(otherFiles), 0);
  EXPECT_EQ(CDecSDKIO::Delete(other), 0);
}

TEST_F(DecCallsTest, FprintfFormatsLongTexts) {
  DecFile f = dec_fopen("mem://p", "w+b");
  std::string text(5000, 'q');
  // Longer than the 1024 bytes CDecSDKIO::fprintf starts with: there the first pass reports 5000,
  // the buffer grows to 5001 for the terminator, and the second pass fits.
  EXPECT_EQ(dec_fprintf(f, "%s", text.c_str()), 5000);
  EXPECT_EQ(io->fprintf(f, "<%d>", 42), 4);
  EXPECT_EQ(files->fprintf(f, "%d", 1), -1);  // the filtered file system does not format
  dec_rewind(f);
  EXPECT_EQ(Rest(f), text + "<42>");
  dec_fclose(f);
  EXPECT_EQ(dec_fread(nullptr, 0, 5, nullptr), 0u);
}

TEST_F(DecCallsTest, WithoutAnyIoObjectCallsFail) {
  manager->PopIO(io);
  // Cleared first, since successful calls need not reset errno and an older EBADF could pass for
  // this one.
  errno = 0;
  EXPECT_EQ(dec_fopen("mem://x", "w"), nullptr);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(dec_remove("mem://x"), -1);
  // Puts the fixture's object back, so the stack is left as the test found it.
  manager->PushIO(io);
}

TEST_F(DecCallsTest, UtilitiesThroughTheCurrentIo) {
  std::string data = Pattern(100000, 5);
  std::string path = scratch / "crc";
  WriteDisk(path, data);
  uint32_t expected = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  uint32_t crc = 0;
  ASSERT_TRUE(DecCRC32File(path.c_str(), data.size(), &crc));
  EXPECT_EQ(crc, expected);
  // Asking for 100001 bytes of a 100000-byte file fails instead of giving the CRC of what is
  // there.
  EXPECT_FALSE(DecCRC32File(path.c_str(), data.size() + 1, &crc));
  char name[32];
  // The expected CRC stands as eight hex digits at the start of the last path component, so the
  // check has to look past the directory and its backslash.
  snprintf(name, sizeof name, "dir\\%08X  x", expected);
  EXPECT_TRUE(DecCRC32FileCheckName(path.c_str(), data.size(), &crc, name));
  EXPECT_FALSE(DecCRC32FileCheckName(path.c_str(), data.size(), &crc, "00000000  x"));
  // From the current position of an open stream; the rewinding form starts over.
  DecFile f = dec_fopen(path.c_str(), "rb");
  dec_fseek(f, 1000, SEEK_SET);
  ASSERT_TRUE(DecCRC32File(f, 5000, &crc));
  EXPECT_EQ(crc, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data() + 1000), 5000)));
  // The stream stands past offset 0 here, so fewer than the 100000 bytes asked for remain. The
  // call can succeed only by rewinding first.
  ASSERT_TRUE(DecCRC32Stream(f, data.size(), &crc));
  EXPECT_EQ(crc, expected);
  dec_fclose(f);

  ASSERT_TRUE(DecCopyFile(path.c_str(), "mem://copy", false));
  EXPECT_EQ(Get("mem://copy"), data);
  // With true as the last argument an existing target is refused, and the copy made just above is
  // that target.
  EXPECT_FALSE(DecCopyFile(path.c_str(), "mem://copy", true));
  EXPECT_FALSE(DecCopyFile("", "mem://copy", false));
  Put("mem://lines", "one\ntwo");
  f = dec_fopen("mem://lines", "rb");
  char line[8];
  EXPECT_STREQ(DecFGets(line, sizeof line, f), "one\n");
  // The last line has no newline and is still returned. Only the call after it, with nothing left
  // to read, gives null.
  EXPECT_STREQ(DecFGets(line, sizeof line, f), "two");
  EXPECT_EQ(DecFGets(line, sizeof line, f), nullptr);
  dec_fclose(f);
}

}  // namespace
