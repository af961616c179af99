// The quarantine store on real files: items made from a scan node, their
// header in both layouts, restores through descriptors, container items.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/actions/quarheader.h"
#include "daemon/actions/quarstore.h"
#include "daemon/actions/takeactions.h"
#include "daemon/actions/tests/actiontest.h"
#include "daemon/logs/logline.h"

namespace {

using ::testing::HasSubstr;

// Adds nothing to the fixture and serves as the suite name. Each test therefore starts with its
// own scratch directory and with HomeDir pointing into it, and the store directory does not exist
// yet. Tests that write items by hand must create store_ first, while the others leave that to
// QuarantineFile.
class QuarantineStore : public acttest::Sample {};

std::string Bytes(const std::string& path) { return testkit::ReadFile(path); }

// Writes an item file of our own from a header and content.
void WriteItem(const std::string& path, const void* header, size_t headerSize, const std::string& content) {
  // The header goes in as it is and the content is scrambled, matching what QuarantineFile leaves
  // on disk. headerSize must be the full size of the layout in use, because the content is looked
  // for directly behind it.
  std::string bytes(static_cast<const char*>(header), headerSize);
  std::string scrambled = content;
  ScrambleQuarantineBytes(scrambled.data(), scrambled.size());
  testkit::WriteFile(path, bytes + scrambled, 0600);
}

TEST_F(QuarantineStore, QuarantineAndRestoreGiveBackBytesOwnerModeAndTimes) {
  // The length, 3145745 bytes, is no multiple of a usual buffer size, so a copy loop has to handle
  // a short last piece. The i / 4096 term shifts the pattern from page to page: byte 0 is 0 and
  // byte 4096 is 1, so a dropped or swapped page shows up in the comparison.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  Open("sample.bin", content, 0640);
  // Owner and times are changed after Open has already filled the node. The header checks below
  // therefore hold only if quarantining reads the file's state at that moment, not the state from
  // when the node was opened.
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  // A value other than 1, so that the checks can tell the event's own field from the 1 written to
  // field 10 of the item's log line.
  event().actionTaken = 7;

  ASSERT_EQ(QuarantineFile(&event(), kQuarantineFileQuarantine), 0u);
  EXPECT_EQ(event().actionTaken, 7u);  // shown as 1 only in the item's line
  const DWORD number = event().logValue18;
  ASSERT_NE(number, 0u);
  const std::string item = QuarantineItemPath(store_.c_str(), number);
  struct stat st {};
  ASSERT_EQ(stat(item.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The content is stored scrambled.
  const std::string stored = Bytes(item);
  // Scrambling keeps the length, so the item is exactly the header plus the content, with no
  // padding or trailer.
  ASSERT_EQ(stored.size(), kQuarantineHeaderSize + content.size());
  EXPECT_NE(stored.substr(kQuarantineHeaderSize, 64), content.substr(0, 64));

  auto h = std::make_unique<QuarantineItemHeader>();
  ASSERT_EQ(ReadQuarantineHeader(item.c_str(), h.get()), 0u);
  EXPECT_EQ(h->itemNumber, number);
  EXPECT_EQ(h->mode, kQuarantineModeQuarantine);
  EXPECT_STREQ(h->sourcePath, path_.c_str());
  EXPECT_STREQ(h->nodePath, path_.c_str());
  EXPECT_STREQ(h->storageName, "FileSystem");
  EXPECT_EQ(h->stat.uid, 65534u);
  EXPECT_EQ(h->stat.mode & 07777, 0640u);
  EXPECT_EQ(h->stat.modificationTime, 1600000000u);
  EXPECT_EQ(h->copyMarker, 1u);
  EXPECT_EQ(h->statBlockSize, 100u);
  EXPECT_EQ(GetLogFieldInt(h->logLine, 10), 1u);
  EXPECT_EQ(GetLogFieldInt(h->logLine, 18), number);

  // The unlink has to succeed, which also shows that quarantining copies the file and leaves the
  // original in place. With the path free, the restore must create the file anew, so owner, mode
  // and times can come only from the item.
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(RestoreQuarantineItemById(number, nullptr, false, true), 0u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);  // before reading it changes the access time
  EXPECT_EQ(Bytes(path_), content);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1500000000);

  // Exclusive onto an existing file fails and leaves it as it is.
  testkit::WriteFile(path_, "keep me\n");
  EXPECT_EQ(RestoreQuarantineItemById(number, nullptr, true, true), kQuarRestoreFailed);
  EXPECT_EQ(Bytes(path_), "keep me\n");
  // No temporary file is left behind.
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls -A " + data_ + " | wc -l"}).out, "1\n");

  ASSERT_EQ(DeleteQuarantineItem(number), 0u);
  EXPECT_FALSE(testkit::FileExists(item));
  // A deleted item gives the same result as one whose header cannot be read, so callers cannot
  // tell the two apart by the code.
  EXPECT_EQ(RestoreQuarantineItemById(number, nullptr, false, true), kQuarUnreadable);
}

TEST_F(QuarantineStore, RestoreReplacesAPlantedLinkAndNeverWritesThroughIt) {
  Open("victim.com", "infected bytes\n", 0644);
  ASSERT_EQ(QuarantineFile(&event(), kQuarantineFileQuarantine), 0u);
  const DWORD number = event().logValue18;
  const std::string precious = scratch_ + "/precious";
  testkit::WriteFile(precious, "root's file\n");
  ASSERT_EQ(unlink(path_.c_str()), 0);
  // The link sits exactly at the path the item keeps, so a restore that opened that path for
  // writing would overwrite the other file.
  ASSERT_EQ(symlink(precious.c_str(), path_.c_str()), 0);

  // The link itself counts as an existing file for an exclusive restore. This call must come
  // before the next one, which replaces the link with a regular file.
  EXPECT_EQ(RestoreQuarantineItemById(number, nullptr, true, false), kQuarRestoreFailed);
  EXPECT_EQ(RestoreQuarantineItemById(number, nullptr, false, false), 0u);
  EXPECT_EQ(Bytes(precious), "root's file\n");
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link that was still there would pass the S_ISREG
  // check through its target.
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Bytes(path_), "infected bytes\n");

  // A parent directory reached through a link of another user is refused.
  const std::string elsewhere = scratch_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  const std::string linked = scratch_ + "/linked";
  ASSERT_EQ(symlink(elsewhere.c_str(), linked.c_str()), 0);
  // lchown changes the owner of the link and not of the directory it points to, so the link's
  // owner is the one thing here that differs from an ordinary path.
  ASSERT_EQ(lchown(linked.c_str(), 65534, 65534), 0);
  EXPECT_EQ(RestoreQuarantineItemById(number, (linked + "/x").c_str(), false, false), kQuarRestoreFailed);
  EXPECT_FALSE(testkit::FileExists(elsewhere + "/x"));
}

// A member's item keeps "container>>member"; the member's name is the
// container author's. A user who makes the directory "box.zip>>x" and
// names the member "x/../../y" must not have a restore write above it.
TEST_F(QuarantineStore, RestoreToAKeptNameThatClimbsIsRefused) {
  ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((data_ + "/box.zip>>x").c_str(), 0755), 0);
  auto h = std::make_unique<QuarantineItemHeader>();
  std::memset(static_cast<void*>(h.get()), 0, sizeof *h);
  // The size word tells the reader which layout follows, so it has to be set even in a header that
  // is otherwise zero.
  h->headerSize = kQuarantineHeaderSize;
  h->itemNumber = 0x77;
  h->stat.mode = S_IFREG | 0644;
  // From data_, the first name leads to scratch_/escaped.txt, the second to data_/escaped.txt and
  // the third to data_ itself. The second stays inside data_ and is still refused: what counts is
  // the ".." component, not how far the path climbs.
  for (const char* name : {"/box.zip>>x/../../escaped.txt", "/box.zip>>x/../escaped.txt", "/box.zip>>x/.."}) {
    SCOPED_TRACE(name);
    std::strcpy(h->displayName, (data_ + name).c_str());
    WriteItem(QuarantineItemPath(store_.c_str(), 0x77), h.get(), sizeof *h, "member bytes\n");
    EXPECT_EQ(RestoreQuarantineItemById(0x77, nullptr, false, false), kQuarRestoreFailed);
    // Listing both levels catches a file written at either target, and also a temporary file left
    // by a refused restore.
    EXPECT_EQ(testkit::Run({"ls", "-A", scratch_}).out, "data\nhome\n");
    EXPECT_EQ(testkit::Run({"ls", "-A", data_}).out, "box.zip>>x\n");
  }
  // A name of that kind that stays below its directory, and a path the
  // administrator gives, are restored.
  std::strcpy(h->displayName, (data_ + "/box.zip>>x/..y/ok.txt").c_str());
  // "..y" begins with two dots but is an ordinary directory name. A check that searched for ".."
  // as plain text, without comparing whole components, would wrongly refuse it.
  ASSERT_EQ(mkdir((data_ + "/box.zip>>x/..y").c_str(), 0755), 0);
  WriteItem(QuarantineItemPath(store_.c_str(), 0x77), h.get(), sizeof *h, "member bytes\n");
  EXPECT_EQ(RestoreQuarantineItemById(0x77, nullptr, false, false), 0u);
  EXPECT_EQ(Bytes(data_ + "/box.zip>>x/..y/ok.txt"), "member bytes\n");
  // This path has a ".." component too and ends at data_/given.txt. It is accepted because it
  // comes from the caller and not from the name stored in the item.
  EXPECT_EQ(RestoreQuarantineItemById(0x77, (data_ + "/box.zip>>x/../given.txt").c_str(), false, false), 0u);
  EXPECT_EQ(Bytes(data_ + "/given.txt"), "member bytes\n");
}

// In a sticky directory an item of one account never replaces another
// account's file (its owner could not have): it is restored beside it as
// NAME.restored; a file of the item's own owner is replaced as anywhere.
TEST_F(QuarantineStore, RestoreInAStickyDirectoryNeverReplacesAnotherAccountsFile) {
  ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
  const std::string shared = data_ + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 with a umask of 022. The explicit
  // chmod gives the exact sticky, world-writable mode that the rule depends on.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string victim = shared + "/report.txt";
  testkit::WriteFile(victim, "bob's own file\n", 0600);
  // The file belongs to 1002 and the item below to 1001. The tests may run as root, so it is the
  // item's recorded owner that decides, not the account doing the restore.
  ASSERT_EQ(chown(victim.c_str(), 1002, 1002), 0);
  auto h = std::make_unique<QuarantineItemHeader>();
  std::memset(static_cast<void*>(h.get()), 0, sizeof *h);
  h->headerSize = kQuarantineHeaderSize;
  h->itemNumber = 0x78;
  h->stat.mode = S_IFREG | 0644;
  h->stat.uid = h->stat.gid = 1001;
  std::strcpy(h->displayName, victim.c_str());
  WriteItem(QuarantineItemPath(store_.c_str(), 0x78), h.get(), sizeof *h, "mallory's bytes\n");

  EXPECT_EQ(RestoreQuarantineItemById(0x78, nullptr, false, false), 0u);
  EXPECT_EQ(Bytes(victim), "bob's own file\n");
  // The restore still returns 0 when it writes beside the target, so this name is how a caller
  // learns where the bytes went. It is the file name without its directory, and a later restore in
  // place resets it to empty.
  EXPECT_EQ(QuarantineRestoredBeside(), "report.txt.restored");
  struct stat st {};
  ASSERT_EQ(stat((victim + ".restored").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1001u);
  EXPECT_EQ(Bytes(victim + ".restored"), "mallory's bytes\n");
  // Again: the next free name.
  EXPECT_EQ(RestoreQuarantineItemById(0x78, nullptr, false, false), 0u);
  // The earlier report.txt.restored belongs to the item's own owner, yet it is not overwritten; a
  // number is added instead.
  EXPECT_EQ(QuarantineRestoredBeside(), "report.txt.restored.2");

  // The item owner's own file is replaced.
  ASSERT_EQ(chown(victim.c_str(), 1001, 1001), 0);
  EXPECT_EQ(RestoreQuarantineItemById(0x78, nullptr, false, false), 0u);
  EXPECT_EQ(QuarantineRestoredBeside(), "");
  EXPECT_EQ(Bytes(victim), "mallory's bytes\n");
}

TEST_F(QuarantineStore, StoreDirectoryIsPrivateAndNeverALink) {
  Open("a.com", "x");
  const std::string other = scratch_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(symlink(other.c_str(), store_.c_str()), 0);
  // A store path that is a link is refused outright, even though its target is a usable directory,
  // and the listing below confirms that nothing was written through it.
  EXPECT_EQ(QuarantineFile(&event(), kQuarantineFileQuarantine), kQuarNotWritten);
  EXPECT_EQ(testkit::Run({"sh", "-c", "ls -A " + other + " | wc -l"}).out, "0\n");
  ASSERT_EQ(unlink(store_.c_str()), 0);

  // A real directory with too wide a mode is accepted and tightened: it goes in as 0777, less the
  // umask, and must come out as 0700.
  ASSERT_EQ(mkdir(store_.c_str(), 0777), 0);
  ASSERT_EQ(QuarantineFile(&event(), kQuarantineFileQuarantine), 0u);
  struct stat st {};
  ASSERT_EQ(stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(QuarantineStore, ItemNumbersStartAtTheThreadIdAndSkipTakenNames) {
  ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
  kor::UniqueFd dir(open(store_.c_str(), O_RDONLY | O_DIRECTORY));
  // The thread id fills the upper half of the number and the count starts in the lower half.
  // Thread 0x1234 starts at 0x12340000, and with that name taken it gets 0x12340001. The cast to
  // DWORD drops the higher bits of larger ids.
  const DWORD first = static_cast<DWORD>(static_cast<uint64_t>(syscall(SYS_gettid)) << 16);
  testkit::WriteFile(QuarantineItemPath(store_.c_str(), first), "taken");
  auto h = std::make_unique<QuarantineItemHeader>();
  kor::UniqueFd fd;
  ASSERT_EQ(CreateQuarantineItemFile(dir.get(), h.get(), 20, &fd), 0u);
  EXPECT_EQ(h->itemNumber, first + 1);
  // With 0 in place of 20 the call fails although free numbers exist, so the argument limits the
  // attempts.
  EXPECT_EQ(CreateQuarantineItemFile(dir.get(), h.get(), 0, &fd), kQuarNoNumber);

  // Threads quarantining at once get distinct items.
  std::vector<std::thread> threads;
  // The elements start at 0 and each thread writes just its own, so no lock is needed. A thread
  // whose call fails leaves its 0 behind, which sorting moves to the front, where the last check
  // finds it.
  std::vector<DWORD> numbers(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto header = std::make_unique<QuarantineItemHeader>();
      kor::UniqueFd item;
      if (CreateQuarantineItemFile(dir.get(), header.get(), 20, &item) == 0) numbers[i] = header->itemNumber;
    });
  for (auto& t : threads) t.join();
  // std::unique compares neighbours only, so equal numbers must first be brought together by
  // sorting.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_NE(numbers[0], 0u);
}

TEST_F(QuarantineStore, HeaderReaderTakesBothLayoutsAndRefusesShortOrForeignOnes) {
  ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
  // A hand-built old item: every field at its old offset, unterminated texts.
  auto old = std::make_unique<QuarantineOldItemHeader>();
  // Filling with 'A' instead of zero leaves the log line and storage name without a terminator, as
  // a damaged item might have them. The fields that matter are then set one by one.
  std::memset(static_cast<void*>(old.get()), 'A', sizeof *old);
  old->headerSize = kQuarantineOldHeaderSize;
  std::strcpy(old->displayName, (data_ + "/old.exe").c_str());
  old->mode = kQuarantineModeQuarantine;
  old->itemNumber = 0x1234;
  std::memset(old->statBlock, 0, sizeof old->statBlock);
  QuarantineFileStat st{};
  st.mode = S_IFREG | 0604;
  st.uid = 65534;
  st.gid = 65534;
  st.modificationTime = 1400000000;
  std::memcpy(old->statBlock + 20, &st, sizeof st);  // the FileStat of the block
  std::strcpy(old->sourcePath, (data_ + "/old.exe").c_str());
  const std::string oldItem = QuarantineItemPath(store_.c_str(), 0x1234);
  WriteItem(oldItem, old.get(), sizeof *old, "old content\n");

  auto h = std::make_unique<QuarantineItemHeader>();
  ASSERT_EQ(ReadQuarantineHeader(oldItem.c_str(), h.get()), 0u);
  // The reader converts an old item to the current layout, so callers see one header type and the
  // size word no longer tells where the content begins in the file.
  EXPECT_EQ(h->headerSize, kQuarantineHeaderSize);
  EXPECT_EQ(h->itemNumber, 0x1234u);
  // The unterminated text is cut so that the last byte of its old field becomes the terminator,
  // hence a length of one less than the field size.
  EXPECT_EQ(std::strlen(h->logLine), kQuarantineOldLogLineSize - 1);
  EXPECT_EQ(std::strlen(h->storageName), kQuarantineStorageNameSize - 1);
  EXPECT_EQ(h->stat.uid, 65534u);
  // These fields come back as 0 for an old item and not as the 'A' fill, so they are not taken
  // from its bytes.
  EXPECT_EQ(h->copyMarker, 0u);
  EXPECT_EQ(h->itemKind, 0u);
  EXPECT_EQ(h->quarantineTime, 0u);
  // An old item restores from its own content offset.
  ASSERT_EQ(RestoreQuarantineItemById(0x1234, nullptr, true, false), 0u);
  EXPECT_EQ(Bytes(data_ + "/old.exe"), "old content\n");
  struct stat restored {};
  ASSERT_EQ(stat((data_ + "/old.exe").c_str(), &restored), 0);
  EXPECT_EQ(restored.st_mode & 07777, 0604u);

  struct Case {
    const char* name;
    std::string bytes;
    DWORD result;
  };
  // Each case is a size word followed by zeros. The cut ones announce a layout but end too early,
  // the old one by a single byte. The foreign one is long enough, so its size word alone is at
  // fault and it gets its own result code.
  std::string current(kQuarantineHeaderSize, '\0');
  const uint32_t currentSize = kQuarantineHeaderSize, oldSize = kQuarantineOldHeaderSize, other = 512;
  std::memcpy(current.data(), &currentSize, 4);
  std::string oldShort(kQuarantineOldHeaderSize - 1, '\0');
  std::memcpy(oldShort.data(), &oldSize, 4);
  std::string foreign(kQuarantineHeaderSize, '\0');
  std::memcpy(foreign.data(), &other, 4);
  const Case cases[] = {
      {"empty", "", kQuarUnreadable},
      {"three bytes", std::string("\xfc\x3a\0", 3), kQuarUnreadable},
      {"current, cut", current.substr(0, 15000), kQuarUnreadable},
      {"old, cut", oldShort, kQuarUnreadable},
      {"other size word", foreign, kQuarBadHeaderSize},
      {"current", current, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = store_ + "/case.VBN";
    testkit::WriteFile(path, c.bytes, 0600);
    EXPECT_EQ(ReadQuarantineHeader(path.c_str(), h.get()), c.result);
  }
  EXPECT_EQ(ReadQuarantineHeader((store_ + "/missing.VBN").c_str(), h.get()), kQuarUnreadable);
}

TEST_F(QuarantineStore, ContainerItemsRestoreAndDeleteTheirMembers) {
  ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
  const DWORD container = 0x00AB0000;
  auto h = std::make_unique<QuarantineItemHeader>();
  std::memset(static_cast<void*>(h.get()), 0, sizeof *h);
  h->headerSize = kQuarantineHeaderSize;
  h->itemKind = kQuarantineItemContainer;
  h->itemNumber = container;
  // The container carries its own number here as well, and the members below repeat it. Its
  // content is empty, since the files themselves are in the directory named after the number in
  // eight hex digits.
  h->containerNumber = container;
  WriteItem(QuarantineItemPath(store_.c_str(), container), h.get(), sizeof *h, "");
  const std::string members = store_ + "/00AB0000";
  ASSERT_EQ(mkdir(members.c_str(), 0700), 0);
  struct Member {
    DWORD number;
    uint32_t kind;
    const char* name;
  };
  for (const Member& m : {Member{1, kQuarantineItemPlain, "good.txt"}, Member{2, kQuarantineItemNotRestored, "skip.txt"}}) {
    // The header is reused for both members, so it is cleared to keep the longer or older texts of
    // the previous round out of the next item.
    std::memset(static_cast<void*>(h.get()), 0, sizeof *h);
    h->headerSize = kQuarantineHeaderSize;
    h->itemKind = m.kind;
    h->itemNumber = m.number;
    h->containerNumber = container;
    h->stat.mode = S_IFREG | 0600;
    std::strcpy(h->displayName, (data_ + "/" + m.name).c_str());
    WriteItem(QuarantineItemPath(members.c_str(), m.number), h.get(), sizeof *h, std::string("member ") + m.name);
  }
  // The member marked as not restored is passed over without counting as a failure, so the result
  // is still 0.
  EXPECT_EQ(RestoreQuarantineItemById(container, nullptr, false, true), 0u);
  EXPECT_EQ(Bytes(data_ + "/good.txt"), "member good.txt");
  EXPECT_FALSE(testkit::FileExists(data_ + "/skip.txt"));
  // Exclusive: the good member now exists, so none succeeds.
  EXPECT_EQ(RestoreQuarantineItemById(container, nullptr, true, true), kQuarRestoreFailed);

  EXPECT_EQ(DeleteQuarantineItem(container), 0u);
  EXPECT_FALSE(testkit::FileExists(members));
  EXPECT_FALSE(testkit::FileExists(QuarantineItemPath(store_.c_str(), container)));
  // Deleting the container removes its item file and the members' directory together, so nothing
  // remains for the listing to pick up.
  EXPECT_TRUE(ListQuarantineItems(store_.c_str()).empty());
}

}  // namespace
