// The action step on real files: each single action on a file of its own,
// the fall-through to the second action, the delete that fails after the
// quarantine copy, the backup put back after a failing clean, and the
// requests recorded for objects inside containers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "daemon/actions/quarheader.h"
#include "daemon/actions/quarstore.h"
#include "daemon/actions/takeactions.h"
#include "daemon/actions/tests/actiontest.h"
#include "daemon/engine/vehooks.h"
#include "daemon/logs/logline.h"
#include "daemon/threats/threatevent.h"

namespace {

// Fixture on top of acttest::Sample. A test opens a sample, sets the two actions and the details
// TakeActions reads, calls it, and then compares three things: the event block, the file on disk
// and the items in the store.
class TakeActionsTest : public acttest::Sample {
 protected:
  // The switch for failing cleans is set through a free function and not held by the fixture, so
  // it is cleared here. That also covers a test that a failed ASSERT ended early.
  void TearDown() override {
    SetCleanFailsForTests(false);
    acttest::Sample::TearDown();
  }
  // A reference into status_, so assigning ThreatDetails{} through it clears the record in place.
  ThreatDetails& details() { return status_.threatDetails; }
  // Lists the store anew on each call. Tests that run several cases compare the change in this
  // count and not its value, so items left by an earlier case do not matter.
  size_t Items() { return ListQuarantineItems(store_.c_str()).size(); }
};

// A zeroed block and a null pointer get the same return code. It is the one result here that is
// not 0: when a context exists, TakeActions returns 0 even if no action succeeded, and the outcome
// is in actionTaken.
TEST_F(TakeActionsTest, WithoutScanContextNothingIsDone) {
  EventBlock e{};
  EXPECT_EQ(TakeActions(&e), kActionNoScanContext);
  EXPECT_EQ(TakeActions(nullptr), kActionNoScanContext);
}

TEST_F(TakeActionsTest, SingleActionsOnAFileOfItsOwn) {
  struct Case {
    const char* name;
    DWORD first, second;
    DWORD requestKind;
    DWORD outcome;
    bool fileStays;
    size_t items;
  };
  // The second action shows whether the step went on. "leave alone" has delete as its second
  // action and the file stays, so the first action ended the step. "alert falls through" has the
  // same second action and the file is gone. In the boot sector row both quarantine and delete are
  // refused.
  const Case cases[] = {
      {"quarantine", kActionQuarantine, kActionLeaveAlone, kRequestKindFile, kActionQuarantine, false, 1},
      {"delete", kActionDelete, kActionLeaveAlone, kRequestKindFile, kActionDelete, false, 0},
      {"alert falls through", kActionAlert, kActionDelete, kRequestKindFile, kActionDelete, false, 0},
      {"leave alone", kActionLeaveAlone, kActionDelete, kRequestKindFile, kActionLeaveAlone, true, 0},
      {"unknown action", 7, 9, kRequestKindFile, kActionLeaveAlone, true, 0},
      {"boot sector cannot be quarantined", kActionQuarantine, kActionDelete, kRequestKindBootSector,
       kActionLeaveAlone, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("sample.com", "infected\n");
    request_.flags = c.requestKind;
    event().firstAction = c.first;
    event().secondAction = c.second;
    const size_t before = Items();
    EXPECT_EQ(TakeActions(&event()), 0u);
    EXPECT_EQ(event().actionTaken, c.outcome);
    EXPECT_EQ(testkit::FileExists(path_), c.fileStays);
    // Both counts are unsigned, so a case that removed an older item would wrap to a huge number
    // and fail too.
    EXPECT_EQ(Items() - before, c.items);
    EXPECT_EQ(details().quarantine, c.outcome == kActionQuarantine ? 1u : 0u);
    // The quarantine row leaves details().quarantine at 1. Without the reset the delete row, which
    // expects 0, would start from that 1.
    details() = ThreatDetails{};
  }
}

// The new extension replaces the old one, so a.exe becomes a.VIR and not a.exe.VIR, and logText15
// receives the extension that was really used.
TEST_F(TakeActionsTest, RenameReplacesTheExtensionAndCountsPastTakenNames) {
  Open("a.exe", "infected\n");
  event().firstAction = kActionRename;
  event().secondAction = kActionLeaveAlone;
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionRename);
  EXPECT_STREQ(event().logText15, "VIR");
  EXPECT_TRUE(testkit::FileExists(data_ + "/a.VIR"));

  // a.VIR is still there from the first rename, so the same source name now has to move on to V01.
  Open("a.exe", "another\n");
  event().firstAction = kActionRename;
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionRename);
  EXPECT_STREQ(event().logText15, "V01");
  // Reading both files back proves that the second rename made a new name and did not write over
  // the first file.
  EXPECT_EQ(testkit::ReadFile(data_ + "/a.V01"), "another\n");
  EXPECT_EQ(testkit::ReadFile(data_ + "/a.VIR"), "infected\n");
}

TEST_F(TakeActionsTest, RenameExtensionsThatWouldLeaveTheDirectoryAreRefused) {
  struct Case {
    const char* extension;
    bool safe;
  };
  // Letters, digits, '-', '_' and '~' pass; a dot, a slash, a space and the empty string do not.
  // The two long rows mark the length limit: 26 letters and 6 digits make 32 characters and pass,
  // one digit more makes 33 and is refused.
  const Case cases[] = {{"VIR", true},    {"v-1_~", true}, {"", false},    {"../x", false}, {"a/b", false},
                        {"..", false},    {"a.b", false},  {"A b", false}, {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
                        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", false}};
  for (const Case& c : cases) EXPECT_EQ(IsSafeRenameExtension(c.extension), c.safe) << c.extension;
}

// Stands in for the node's truncate operation, the one the delete goes through. It reports failure
// with all bits set and leaves the file as it was.
DWORD FailingDelete(ScanNode*) { return static_cast<DWORD>(-1); }
// Fails with the same code, but only after emptying the file, so the caller cannot tell from the
// return value whether the content survived.
DWORD DeleteThatOnlyTruncates(ScanNode* node) {
  truncate(node->path, 0);
  return static_cast<DWORD>(-1);
}

// The delete runs after the copy has been stored. When it fails, the item may go only if the file
// still has its content; otherwise removing it would lose the last copy.
TEST_F(TakeActionsTest, AQuarantineWhoseDeleteFailsKeepsTheOnlyWholeCopy) {
  struct Case {
    const char* name;
    DWORD (*truncate)(ScanNode*);
    size_t itemsLeft;
  };
  const Case cases[] = {
      // The file is intact: the new item goes again.
      {"delete refused", FailingDelete, 0},
      // The delete emptied the file: the item is its only whole copy.
      {"delete emptied the file", DeleteThatOnlyTruncates, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("locked.com", "infected content\n");
    // A copy of the shared table, so that the replaced operation is seen by this node alone.
    NodeOps ops = kNodeOperations;
    ops.truncate = c.truncate;
    node_.ops = &ops;
    event().firstAction = kActionQuarantine;
    event().secondAction = kActionLeaveAlone;
    const size_t before = Items();
    EXPECT_EQ(TakeActions(&event()), 0u);
    EXPECT_EQ(event().actionTaken, kActionLeaveAlone);
    EXPECT_EQ(Items() - before, c.itemsLeft);
    // The action counts as not done even where an item stays behind, so the details must not claim
    // a quarantine.
    EXPECT_EQ(details().quarantine, 0u);
    // The kept item can still be found: logValue18 carries its number although actionTaken says
    // leave alone, and its header names the original path.
    if (c.itemsLeft) {
      auto h = std::make_unique<QuarantineItemHeader>();
      ASSERT_EQ(ReadQuarantineHeader(QuarantineItemPath(store_.c_str(), event().logValue18).c_str(), h.get()), 0u);
      EXPECT_STREQ(h->sourcePath, path_.c_str());
    }
    // ops ends with this pass of the loop while node_ lives on, so the node must not keep pointing
    // at it.
    node_.ops = &kNodeOperations;
  }
}

// Two ways through a clean: one with a backup, where a failure has to be undone, and one by
// deletion, where no backup is asked for.
TEST_F(TakeActionsTest, CleanWithBackupPutsTheFileBackWhenTheCleanFails) {
  Open("macro.doc", "original document\n", 0604);
  details().backupBeforeClean = 1;
  event().firstAction = kActionClean;
  event().secondAction = kActionLeaveAlone;
  SetCleanFailsForTests(true);
  // The clean empties the file, then fails: the backup must undo that.
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionLeaveAlone);
  EXPECT_EQ(testkit::ReadFile(path_), "original document\n");
  // The backup item is not dropped after the file is restored: its number stays on the event and
  // its header can still be read.
  const DWORD backup = EventBackupItem(event());
  ASSERT_NE(backup, 0u);
  auto h = std::make_unique<QuarantineItemHeader>();
  ASSERT_EQ(ReadQuarantineHeader(QuarantineItemPath(store_.c_str(), backup).c_str(), h.get()), 0u);
  EXPECT_EQ(h->mode, kQuarantineModeBackup);
  // The stored log line tells backups from quarantined items: field 10 is 13 here and 1 for the
  // quarantined member further down.
  EXPECT_EQ(GetLogFieldInt(h->logLine, 10), 13u);

  // Without a backup asked for, clean info 6 cleans by deleting.
  Open("bydelete.com", "infected\n");
  // This test does not switch the forced failure off, and the clean is still expected to succeed,
  // because cleaning by deletion does not depend on the clean that was made to fail.
  EventCleanInfo(event()) = VECLEAN_BY_DELETE;
  event().firstAction = kActionClean;
  event().secondAction = kActionLeaveAlone;
  // Clears backupBeforeClean, which the first half had set.
  details() = ThreatDetails{};
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionCleanByDeletion);
  EXPECT_FALSE(testkit::FileExists(path_));
  EXPECT_EQ(details().deleteFlag, 1u);
}

// For an object inside a container the step mostly writes requests and results into ThreatDetails
// and leaves the container file alone. Each row gives the details going in and the status,
// counters and files expected afterwards.
TEST_F(TakeActionsTest, MembersOfContainersGetRequestsRecordedInTheirDetails) {
  struct Case {
    const char* name;
    DWORD action;
    const char* storage;
    ThreatDetails in;
    DWORD remaining;
    DWORD objectState;
    DWORD cleanInfo;
    DWORD outcome;
    uint16_t memberStatus;
    uint32_t deletedCount;
    bool fileStays;
    size_t items;
    // The last two fields have defaults, so a row may end after its item count. It then has leave
    // alone as second action and no check of the quarantine request.
    DWORD second = kActionLeaveAlone;
    uint32_t quarantineRequested = ~0u;  // ~0u: not checked
  };
  // Fills just the fields these rows vary, in the order deferred, aggregate, memberStatus,
  // cleanPermitted, deletePermitted; the rest stay zero.
  auto td = [](uint32_t deferred, uint32_t aggregate, uint16_t status, uint32_t cleanOk, uint32_t deleteOk) {
    ThreatDetails d{};
    d.deferred = deferred;
    d.aggregate = aggregate;
    d.memberStatus = status;
    d.cleanPermitted = cleanOk;
    d.deletePermitted = deleteOk;
    return d;
  };
  // In these rows memberStatus 3 and deletedCount 1 come together and mean that the member was
  // removed. A status going in is not always kept: the locked object enters with 2 and must end
  // with 0, while the handled summaries keep their 1. The lower-case "internetmail" row shows that
  // case does not matter in the storage name: the same details under "FileSystem" end in a
  // requested quarantine, here they end in leave alone.
  const Case cases[] = {
      {"deferred quarantine is only requested", kActionQuarantine, "FileSystem", td(1, 0, 0, 0, 0), 0, 0, 0,
       kActionQuarantine, 0, 0, true, 0, kActionLeaveAlone, 1},
      // A deferred member cannot be cleaned (by deletion or otherwise): the
      // second action's quarantine is only requested.
      {"deferred clean falls to the requested quarantine", kActionClean, "FileSystem", td(1, 0, 0, 0, 0), 0, 0,
       VECLEAN_BY_DELETE, kActionQuarantine, 0, 0, true, 0, kActionQuarantine, 1},
      {"deferred quarantine of a mail part", kActionQuarantine, "InternetMail", td(1, 0, 0, 0, 1), 0, 0, 0,
       kActionQuarantine, 3, 1, false, 1},
      {"mail part without delete permission", kActionQuarantine, "internetmail", td(1, 0, 0, 0, 0), 0, 0, 0,
       kActionLeaveAlone, 0, 0, true, 0},
      {"mail part not deferred", kActionQuarantine, "InternetMail", td(0, 0, 0, 0, 1), 0, 0, 0, kActionLeaveAlone,
       0, 0, true, 0},
      {"deferred rename is requested", kActionRename, "FileSystem", td(1, 0, 0, 0, 0), 0, 0, 0, kActionLeaveAlone,
       0, 0, true, 0},
      {"delete permitted", kActionDelete, "FileSystem", td(0, 0, 0, 0, 1), 0, 0, 0, kActionDelete, 3, 1, true, 0},
      {"delete not permitted", kActionDelete, "FileSystem", td(0, 0, 0, 0, 0), 0, 0, 0, kActionLeaveAlone, 0, 0,
       true, 0},
      {"delete of a locked object", kActionDelete, "FileSystem", td(0, 0, 2, 0, 1), 0, 5, 0, kActionLeaveAlone, 0,
       0, true, 0},
      // A container rebuilt without its risks leaves nothing to do: its
      // members' lines carry the actions.
      {"summary of handled members", kActionDelete, "FileSystem", td(0, 1, 1, 0, 0), 0, 0, 0, kActionLeaveAlone, 1,
       0, true, 0},
      {"summary of handled members, quarantine", kActionQuarantine, "FileSystem", td(0, 1, 1, 0, 0), 0, 0, 0,
       kActionLeaveAlone, 1, 0, true, 0},
      {"summary with a member left, quarantine", kActionQuarantine, "FileSystem", td(0, 1, 0, 0, 0), 1, 0, 0,
       kActionQuarantine, 0, 0, false, 1},
      {"summary with members left", kActionClean, "FileSystem", td(0, 1, 1, 0, 0), 2, 0, 0, kActionLeaveAlone, 1, 0,
       true, 0},
      {"clean by deletion", kActionClean, "FileSystem", td(0, 0, 0, 0, 1), 0, 0, VECLEAN_BY_DELETE,
       kActionCleanByDeletion, 3, 1, true, 0},
      {"clean not permitted", kActionClean, "FileSystem", td(0, 0, 0, 0, 1), 0, 0, 0, kActionLeaveAlone, 0, 0, true,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("archive.zip", "container bytes\n");
    // Written for each case, since a mail name left from an earlier row would change how a
    // deferred quarantine ends.
    std::strcpy(storage_.name, c.storage);
    c.in.itemNumber == 0 ? void() : void();
    event().virusType = VEVIRUS_FILE | kVirusTypeInContainer;
    event().firstAction = c.action;
    event().secondAction = c.second;
    EventRemainingMembers(event()) = c.remaining;
    EventObjectState(event()) = c.objectState;
    EventCleanInfo(event()) = c.cleanInfo;
    // Replaces the whole record, so requests and counts from the previous row cannot satisfy this
    // one.
    details() = c.in;
    const size_t before = Items();
    EXPECT_EQ(TakeActions(&event()), 0u);
    EXPECT_EQ(event().actionTaken, c.outcome);
    EXPECT_EQ(details().memberStatus, c.memberStatus);
    EXPECT_EQ(details().deletedCount, c.deletedCount);
    EXPECT_EQ(testkit::FileExists(path_), c.fileStays);
    EXPECT_EQ(Items() - before, c.items);
    if (c.quarantineRequested != ~0u) {
      EXPECT_EQ(details().quarantine, c.quarantineRequested);
    }
    // A requested rename shows only in this flag. Its actionTaken stays leave alone, unlike a
    // requested quarantine, which is reported as kActionQuarantine.
    if (c.action == kActionRename) {
      EXPECT_EQ(details().renameRequested, 1u);
    }
  }
}

// The summary of a container rebuilt without its risks names the backup
// kept of the container on its line, as outcome 4.
TEST_F(TakeActionsTest, TheSummaryOfARebuiltContainerNamesItsBackup) {
  Open("archive.zip", "container bytes\n");
  event().virusType = VEVIRUS_FILE | kVirusTypeInContainer;
  event().firstAction = kActionClean;
  event().secondAction = kActionQuarantine;
  details() = ThreatDetails{};
  details().aggregate = 1;
  details().memberStatus = 1;
  // The test stores no item with this number. It only has to arrive unchanged in both places
  // checked below.
  details().itemNumber = 0x1234;
  EXPECT_EQ(TakeActions(&event()), 0u);
  // The quarantine given as second action must not run either, or the rebuilt container would be
  // taken away.
  EXPECT_EQ(event().actionTaken, kActionLeaveAlone);
  EXPECT_EQ(event().logValue18, 0x1234u);
  EXPECT_EQ(EventBackupItem(event()), 0x1234u);
}

// A container quarantined whole after its copy-back failed: the backup
// kept before the copy-back holds what the new item holds, and goes.
TEST_F(TakeActionsTest, AContainerQuarantinedWholeIsStoredOnce) {
  Open("archive.zip", "container bytes\n");
  event().firstAction = kActionQuarantine;
  event().secondAction = kActionLeaveAlone;
  ASSERT_EQ(QuarantineFile(&event(), kQuarantineFileBackup), 0u);
  // Saved now because TakeActions puts the number of the new item into logValue18.
  const DWORD backup = event().logValue18;
  ASSERT_EQ(Items(), 1u);
  event().virusType = VEVIRUS_FILE | kVirusTypeInContainer;
  details() = ThreatDetails{};
  details().aggregate = 1;
  details().itemNumber = backup;
  // One member left makes the summary act on the container itself; with none left it would end in
  // leave alone, as in the test before.
  EventRemainingMembers(event()) = 1;
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionQuarantine);
  EXPECT_FALSE(testkit::FileExists(path_));
  // One item before and one after, under another number: the new item was stored and the backup
  // removed. The ASSERT also guards front() below, which needs a list that is not empty.
  ASSERT_EQ(Items(), 1u);
  EXPECT_NE(event().logValue18, backup);
  EXPECT_EQ(ListQuarantineItems(store_.c_str()).front(), event().logValue18);
}

// The directory of the scanned file is swapped between the verdict and the
// action: for a link to a directory of root's, or for another directory
// holding a file of the same name. No action touches what the path leads
// to now, none leaves an item, and the line says why.
TEST_F(TakeActionsTest, ADirectorySwappedBeforeTheActionLeavesEverythingAsItWas) {
  struct Action {
    const char* name;
    DWORD first, second, cleanInfo;
    bool backup;
  };
  // Each row but the first has quarantine as its second action, and the first has delete, so the
  // fall-through meets the swapped directory as well and must be refused again.
  const Action actions[] = {
      {"quarantine", kActionQuarantine, kActionDelete, 0, false},
      {"delete", kActionDelete, kActionQuarantine, 0, false},
      {"rename", kActionRename, kActionQuarantine, 0, false},
      {"clean by deletion", kActionClean, kActionQuarantine, VECLEAN_BY_DELETE, true},
      {"clean", kActionClean, kActionQuarantine, 0, true},
  };
  const std::string victims = scratch_ + "/root-owned";
  ASSERT_EQ(mkdir(victims.c_str(), 0755), 0);
  for (bool link : {true, false}) {
    for (const Action& a : actions) {
      SCOPED_TRACE(std::string(a.name) + (link ? " (link)" : " (other directory)"));
      const std::string dir = data_ + "/d";
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      testkit::WriteFile(victims + "/evil.com", "precious\n");
      // The sample is opened under its path before the swap, so the event refers to the infected
      // file and not to the one put in its place.
      Open("d/evil.com", "infected\n");
      event().firstAction = a.first;
      event().secondAction = a.second;
      EventCleanInfo(event()) = a.cleanInfo;
      details() = ThreatDetails{};
      details().backupBeforeClean = a.backup ? 1 : 0;
      // The swap.
      ASSERT_EQ(rename(dir.c_str(), (dir + ".scanned").c_str()), 0);
      if (link) {
        ASSERT_EQ(symlink(victims.c_str(), dir.c_str()), 0);
      } else {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        testkit::WriteFile(dir + "/evil.com", "precious\n");
      }
      const size_t before = Items();
      EXPECT_EQ(TakeActions(&event()), 0u);
      EXPECT_EQ(event().actionTaken, kActionLeaveAlone);
      EXPECT_EQ(Items(), before);
      const std::string there = link ? victims + "/evil.com" : dir + "/evil.com";
      EXPECT_EQ(testkit::ReadFile(there), "precious\n");
      // The listing must hold this one name. It catches a rename of the file or a stray new file,
      // which reading evil.com alone would miss.
      EXPECT_EQ(testkit::Run({"ls", link ? victims : dir}).out, "evil.com\n");
      EXPECT_EQ(testkit::ReadFile(dir + ".scanned/evil.com"), "infected\n");
      char line[kLogLineSize], field[256];
      // The reason is read from the formatted line, where it is field 17.
      FormatLogLine(line, &event());
      EXPECT_STREQ(GetLogField(line, 17, field, sizeof field), kNodeFileChangedText) << line;
      // Both names must be gone before the next round's mkdir. Where dir is a link, rm removes the
      // link and does not enter the directory behind it.
      testkit::Run({"rm", "-rf", dir, dir + ".scanned"});
    }
  }
}

}  // namespace

namespace {

// Member files on disk: the decomposer's file system as the engine's member
// callbacks see it, for a member written by the test.
class DiskMemberFiles : public VeMemberFiles {
 public:
  void* Open(const char* path, const char* mode) override { return fopen(path, mode); }
  bool Close(void* s) override { return fclose(F(s)) == 0; }
  // fseeko returns 0 on success, while the callback answers true, hence the comparison; Close and
  // Remove turn their results round in the same way.
  bool Seek(void* s, int64_t offset, int origin) override { return fseeko(F(s), offset, origin) == 0; }
  int64_t Tell(void* s) override { return ftello(F(s)); }
  // With an element size of 1 the result counts bytes, so a short read is reported exactly.
  size_t Read(void* s, void* buffer, size_t n) override { return fread(buffer, 1, n, F(s)); }
  size_t Write(void* s, const void* buffer, size_t n) override { return fwrite(buffer, 1, n, F(s)); }
  bool Error(void* s) override { return ferror(F(s)) != 0; }
  bool Truncate(void*, int64_t) override { return false; }
  bool Remove(const char* path) override { return remove(path) == 0; }
  bool Stat(void*) override { return true; }

 private:
  static FILE* F(void* s) { return static_cast<FILE*>(s); }
};

// Adds the container hooks and a member file on disk, so that TakeActions can reach the bytes of
// the member and not just those of the container.
class MemberOfRebuiltContainer : public TakeActionsTest {
 protected:
  void SetUp() override {
    TakeActionsTest::SetUp();
    previous_ = SetContainerHooks(&hooks_);
  }
  void TearDown() override {
    // hooks_ belongs to this fixture, so the earlier hooks must be back before the object is
    // destroyed.
    SetContainerHooks(previous_);
    TakeActionsTest::TearDown();
  }
  // The container, and its member named as the walk names it.
  void OpenMember(DWORD first, DWORD second) {
    Open("archive.zip", "container bytes\n");
    member_ = data_ + "/member.bin";
    testkit::WriteFile(member_, "member bytes\n");
    // Only the pointer is stored, so member_ must stay unchanged for as long as status_ is in use.
    status_.memberFile = member_.c_str();
    event().virusType = VEVIRUS_FILE | kVirusTypeInContainer;
    event().firstAction = first;
    event().secondAction = second;
    wrapper_.SetDescription((path_ + ">>inner/eicar.com").c_str());
    // The reset has to come before the three flags. Tests that need one of them off clear it after
    // calling OpenMember.
    details() = ThreatDetails{};
    details().cleanPermitted = 1;
    details().deletePermitted = 1;
    details().backupBeforeClean = 1;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // read the caller still gets a header to look at.
  std::unique_ptr<QuarantineItemHeader> Item(DWORD number) {
    auto h = std::make_unique<QuarantineItemHeader>();
    EXPECT_EQ(ReadQuarantineHeader(QuarantineItemPath(store_.c_str(), number).c_str(), h.get()), 0u);
    return h;
  }
  std::string Restored(DWORD number) {
    const std::string target = data_ + "/restored";
    EXPECT_EQ(RestoreQuarantineItemById(number, target.c_str(), false, false), 0u);
    return testkit::ReadFile(target);
  }

  DiskMemberFiles files_;
  VeContainerHooks hooks_{nullptr, nullptr, nullptr, &files_, nullptr};
  const VeContainerHooks* previous_ = nullptr;
  std::string member_;
};

// A quarantined member: the item holds its bytes under the name
// "container>>member", and the member leaves its container (deleted).
TEST_F(MemberOfRebuiltContainer, QuarantineCopiesTheMemberAndRemovesIt) {
  OpenMember(kActionQuarantine, kActionLeaveAlone);
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionQuarantine);
  EXPECT_EQ(details().memberStatus, 3u);
  EXPECT_EQ(details().deletedCount, 1u);
  EXPECT_EQ(details().quarantine, 1u);
  EXPECT_TRUE(testkit::FileExists(path_));  // the container is rebuilt, not removed
  ASSERT_NE(event().logValue18, 0u);
  auto h = Item(event().logValue18);
  EXPECT_EQ(h->mode, kQuarantineModeQuarantine);
  EXPECT_EQ(std::string(h->displayName), path_ + ">>inner/eicar.com");
  EXPECT_EQ(std::string(h->sourcePath), path_);
  // "member bytes\n" is 6 + 1 + 5 + 1 = 13 bytes. The container's text has 16, so storing the
  // wrong file would show here.
  EXPECT_EQ(h->stat.size, 13u);
  EXPECT_EQ(GetLogFieldInt(h->logLine, 10), 1u);
  EXPECT_EQ(Restored(event().logValue18), "member bytes\n");

  // Without delete permission the member cannot leave: no item, the second
  // action runs.
  OpenMember(kActionQuarantine, kActionLeaveAlone);
  details().deletePermitted = 0;
  const size_t before = Items();
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionLeaveAlone);
  EXPECT_EQ(Items(), before);
}

// A member cleaned by deletion is backed up first: its bytes are the item.
TEST_F(MemberOfRebuiltContainer, CleanByDeletionBacksTheMemberUp) {
  OpenMember(kActionClean, kActionQuarantine);
  EventCleanInfo(event()) = VECLEAN_BY_DELETE;
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionCleanByDeletion);
  EXPECT_EQ(details().memberStatus, 3u);
  ASSERT_NE(event().logValue18, 0u);
  // A member's backup is also the item its line names, so both fields hold one number.
  EXPECT_EQ(EventBackupItem(event()), event().logValue18);
  auto h = Item(event().logValue18);
  EXPECT_EQ(h->mode, kQuarantineModeBackup);
  EXPECT_EQ(GetLogFieldInt(h->logLine, 10), 13u);
  EXPECT_EQ(Restored(event().logValue18), "member bytes\n");

  // Without the backup flag no item is made.
  OpenMember(kActionClean, kActionQuarantine);
  EventCleanInfo(event()) = VECLEAN_BY_DELETE;
  details().backupBeforeClean = 0;
  const size_t before = Items();
  EXPECT_EQ(TakeActions(&event()), 0u);
  EXPECT_EQ(event().actionTaken, kActionCleanByDeletion);
  EXPECT_EQ(Items(), before);
  EXPECT_EQ(event().logValue18, 0u);
}

}  // namespace
