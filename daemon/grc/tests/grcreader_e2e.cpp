// The policy settings reader and the policy import in-process, against a
// real korcfgd in the test's sandbox: what a hand-written file lands in the
// settings, and when a file is applied, archived, kept or refused.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/grc/grcimport.h"
#include "daemon/grc/grcreader.h"
#include "daemon/grc/tests/grctest.h"
#include "daemon/logs/tests/eventtest.h"

using namespace grctest;
using ::testing::HasSubstr;

namespace {

const std::string kReaderPolicy = std::string(evtest::kHome) + "/GRC.DAT";
const std::string kArchive = std::string(evtest::kHome) + "/GRC-0000000000000000.DAT";

// Every daily log of the home directory.
std::string DailyLogText() { return testkit::Run({"sh", "-c", "cat /opt/Korvalis/Logs/*.log 2>/dev/null"}).out; }

class PolicyReader : public evtest::EventService {};

// Everything checked here comes from a single import of the data file, until the second read near
// the end. A change to policy.dat must therefore be matched by the expectations below.
TEST_F(PolicyReader, HandWrittenFileLandsInTheSettings) {
  ASSERT_EQ(ImportGRCFile(DataFile("policy.dat").c_str()), 1);
  const std::string manual = "LocalScans\\ManualScan";
  EXPECT_EQ(String(manual, "Plain"), "Manual scan");
  EXPECT_EQ(String(manual, "Lines"), "first\r\nsecond\\nliteral");
  EXPECT_EQ(Dword(manual, "Count"), 42u);
  std::string bytes;
  // The type is checked along with the bytes, because Value returns 0 for a missing value and
  // leaves the buffer untouched.
  EXPECT_EQ(Value(manual, "Blob", &bytes), REG_BINARY);
  EXPECT_EQ(bytes, "\xA1\xB2\xC3");
  EXPECT_EQ(Value(manual, "Short"), 0u) << "a byte count past the data is refused";
  EXPECT_EQ(Value(manual, "Exts", &bytes), REG_MULTI_SZ);
  // The length is given because the text holds NULs: three entries of 3 + 1 bytes and the closing
  // NUL make 13. Without it the string would end after "exe".
  EXPECT_EQ(bytes, std::string("exe\0COM\0bat\0\0", 13));
  // The quotes kept '!' from being read as the lock prefix, so it is part of the stored name.
  EXPECT_EQ(String(manual, "!Quoted"), "quoted name");
  EXPECT_EQ(Dword(manual, "@x"), 7u);
  EXPECT_EQ(Value(manual, "Name-L"), 0u);
  EXPECT_EQ(Value(manual, "Name"), 0u);
  // $CHOME$ leaves the literal text "$_CHOME$" behind, as the macro replacement makes a single
  // pass.
  EXPECT_EQ(String(manual, "Home"), std::string(evtest::kHome) + "/sub:$_CHOME$/x");
  EXPECT_EQ(Value(manual, "Unknown"), 0u);
  for (const char* name : {"Outside", "Early", "Ignored", "Stray"}) EXPECT_EQ(Value(manual, name), 0u) << name;

  const std::string realTime = "Storages\\FileSystem\\RealTimeScan";
  EXPECT_EQ(Dword(realTime, "Writes"), 1u) << "a later unlocked line does not change a protected value";
  EXPECT_EQ(Value(realTime, "Writes-L"), 0u) << "the unlocked line takes the lock away";
  EXPECT_EQ(Value(realTime, "Reads"), 0u);
  EXPECT_EQ(Dword(realTime, "AdminOnly"), 3u);
  EXPECT_EQ(Value(realTime, "AdminOnly-L"), 0u);
  // The order of the two prefixes makes no difference: AdminLocked and LockedAdmin both get their
  // value and a marker of 1, while AdminOnly above gets no marker.
  EXPECT_EQ(Dword(realTime, "AdminLocked"), 4u);
  EXPECT_EQ(Dword(realTime, "AdminLocked-L"), 1u);
  EXPECT_EQ(Dword(realTime, "LockedAdmin"), 5u);
  EXPECT_EQ(Dword(realTime, "LockedAdmin-L"), 1u);
  // For this name the value lands under "OnOff-Admin" and the plain "OnOff" is not created.
  EXPECT_EQ(Dword(realTime, "OnOff-Admin"), 1u);
  EXPECT_EQ(Value(realTime, "OnOff"), 0u);
  EXPECT_EQ(Dword(realTime, "GRC-State-Counter"), 5u);
  EXPECT_EQ(Dword(realTime, "Later"), 9u) << "a changed state counter opens the protected key";
  // The folder list below the protected key is not protected itself, so its entries need no
  // prefix.
  EXPECT_EQ(Dword(realTime + "\\NoScanDir", "/tmp"), 1u);

  HKEY other = 0;
  // Opening must fail, which shows that the skipped keys were not even created empty.
  EXPECT_NE(RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, "\\Software\\Other", 0, 0, &other), 0);
  EXPECT_NE(RegOpenKeyExUtf8(HKEY_LOCAL_MACHINE, "\\OTHER\\KORVALIS BEXGUARD\\AV", 0, 0, &other), 0);
  const std::string log = DailyLogText();
  EXPECT_THAT(log, HasSubstr("Policy settings key \\Software\\Other is not a key of the product and was skipped."));
  EXPECT_THAT(log, HasSubstr("Policy settings key \\OTHER\\KORVALIS BEXGUARD\\AV is not a key"));

  // The counterpart in Common is set along with the exception that was accepted.
  EXPECT_EQ(Dword("Common", "HAVEEXCEPTIONVIRUSES"), 1u);
  EXPECT_EQ(Dword("Common\\VirusExceptions", "EICAR"), 1u);
  EXPECT_EQ(Value("Common\\VirusExceptions", "Dropped"), 0u) << "exceptions are allowed only right after COMMON";

  EXPECT_EQ(Dword("LocalScans\\Weekly", "YES"), 1u);
  EXPECT_EQ(Dword("LocalScans\\Weekly", "YESCounter"), 3u);
  // The type letter 'S' takes one of the 4095 characters, which leaves 4094 for the text.
  EXPECT_EQ(String("LocalScans\\Weekly", "Long"), std::string(4094, 'x')) << "cut at 4095 characters of data";
  // The rest of an overlong line must not swallow or spoil the line that follows it.
  EXPECT_EQ(String("LocalScans\\Weekly", "After"), "After the long line");

  // The same file again: the counters are unchanged, so YES drops to 0.
  ASSERT_EQ(ReadGRCFile(DataFile("policy.dat").c_str()), 1);
  EXPECT_EQ(Dword("LocalScans\\Weekly", "YES"), 0u);
  EXPECT_EQ(Value("LocalScans\\ManualScan", "Exts", &bytes), REG_MULTI_SZ);
  // Merging the same extensions a second time adds no duplicates.
  EXPECT_EQ(bytes, std::string("exe\0COM\0bat\0\0", 13));
}

// The stored counter is compared with the one in the file: 9 against 9 leaves the folder list
// alone, 9 against 10 empties it and stores 10. The counter sits in ManualScan although the list
// that is cleared belongs to a client scan.
TEST_F(PolicyReader, ChangedStateCounterClearsTheClientScansFolderList) {
  // The lower-case path checks that the scan is found whatever the case of its key.
  const std::string noScanDir = "Custom Tasks\\clientscheduledscan_1\\noscandir";
  SetDword(noScanDir, "/srv/a", 1);
  SetDword(noScanDir, "/srv/b", 0);
  SetDword(noScanDir, "GRC-State-Counter", 3);
  SetDword("LocalScans\\ManualScan", "GRC-State-Counter", 9);
  const std::string file = std::string(evtest::kHome) + "/p.dat";
  WritePolicy(file, "[KEYS]\n!KEY!=$REGROOT$\\LocalScans\\ManualScan\nGRC-State-Counter=D9\n");
  ASSERT_EQ(ReadGRCFile(file.c_str()), 1);
  EXPECT_EQ(Dword(noScanDir, "/srv/a"), 1u) << "an unchanged counter changes nothing";
  WritePolicy(file, "[KEYS]\n!KEY!=$REGROOT$\\LocalScans\\ManualScan\nGRC-State-Counter=D10\n");
  ASSERT_EQ(ReadGRCFile(file.c_str()), 1);
  EXPECT_EQ(Value(noScanDir, "/srv/a"), 0u);
  EXPECT_EQ(Value(noScanDir, "/srv/b"), 0u);
  // The list's own counter is no folder entry and survives the clearing.
  EXPECT_EQ(Dword(noScanDir, "GRC-State-Counter"), 3u);
  EXPECT_EQ(Dword("LocalScans\\ManualScan", "GRC-State-Counter"), 10u);
}

// Dropping the administrator's scans that a policy no longer names is sound only after the whole
// policy was seen. The same scan is therefore tried with a source that breaks off and then with
// one that ends properly.
TEST_F(PolicyReader, AFailedReadLeavesUnconfirmedScansAlone) {
  // AdminDefined makes the scan the administrator's, and without a LastStart it counts as never
  // run, so a complete read deletes it instead of disabling it.
  SetDword("LocalScans\\Never", "AdminDefined", 1);
  SetDword("LocalScans\\Never\\Schedule", "Type", 1);
  int calls = 0;
  // The first call delivers a valid line and the second fails, so the error comes after reading
  // has begun.
  auto failing = [&calls](std::string* line) {
    if (calls++ == 0) {
      *line = "[KEYS]";
      return 1;
    }
    // A line source over a real descriptor would leave errno set, so the stand-alone one does the
    // same.
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(ReadGRCLines(failing), 0);
  EXPECT_TRUE(KeyExists("LocalScans\\Never\\Schedule"));
  // A whole read that does not mention it drops it.
  calls = 0;
  auto whole = [&calls](std::string* line) {
    *line = "[KEYS]";
    // The counter was reset above, so the first call yields the line and the second reports the
    // end. Without the reset this source would end at once.
    return calls++ == 0 ? 1 : 0;
  };
  EXPECT_EQ(ReadGRCLines(whole), 1);
  EXPECT_FALSE(KeyExists("LocalScans\\Never"));
}

TEST_F(PolicyReader, ReaderRefusesLinksAndReportsMissingFiles) {
  EXPECT_EQ(ReadGRCFile("/opt/Korvalis/none.dat"), 0);
  // The link leads to a file that the first test imports with success, so the refusal can only be
  // due to the link.
  ASSERT_EQ(symlink(DataFile("policy.dat").c_str(), "/opt/Korvalis/link.dat"), 0);
  EXPECT_EQ(ReadGRCFile("/opt/Korvalis/link.dat"), 0);
  // A return of 0 alone would not show that nothing was applied on the way.
  EXPECT_FALSE(KeyExists("LocalScans\\ManualScan"));
}

class PolicyImport : public evtest::EventService {
 protected:
  // The replaced reader is shared by the whole process and would outlast a test that stops at a
  // failed ASSERT. A null reader brings the normal one back.
  void TearDown() override {
    SetGrcFileReader(nullptr);
    evtest::EventService::TearDown();
  }
};

// The archive copy is made only under a name not yet taken, while applying and removing the policy
// happen every time. The second file thus changes A to 2 and the archive still says "A=D1".
TEST_F(PolicyImport, AppliedFileIsArchivedOnceAndRemoved) {
  SetDword("", "ArchiveGRC", 1);
  WritePolicy(kReaderPolicy, "[KEYS]\n!KEY!=$REGROOT$\\LocalScans\\ManualScan\nA=D1\n");
  EXPECT_EQ(CheckGRC(), 0u);
  EXPECT_EQ(Dword("LocalScans\\ManualScan", "A"), 1u);
  EXPECT_FALSE(testkit::FileExists(kReaderPolicy));
  ASSERT_TRUE(testkit::FileExists(kArchive));
  struct stat st {};
  ASSERT_EQ(stat(kArchive.c_str(), &st), 0);
  // The policy was written with mode 0644, so the copy gets its own narrower mode instead of
  // inheriting that of the source.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second import with the same update time keeps the first copy.
  WritePolicy(kReaderPolicy, "[KEYS]\n!KEY!=$REGROOT$\\LocalScans\\ManualScan\nA=D2\n");
  CheckGRC();
  EXPECT_EQ(Dword("LocalScans\\ManualScan", "A"), 2u);
  EXPECT_FALSE(testkit::FileExists(kReaderPolicy));
  EXPECT_THAT(testkit::ReadFile(kArchive), HasSubstr("A=D1"));
  // The import marker must be back at 0 once a check has ended.
  EXPECT_EQ(ImportingGRC.load(), 0);
}

TEST_F(PolicyImport, UntrustedOrUnreadFilesStayUnapplied) {
  const std::string text = "[KEYS]\n!KEY!=$REGROOT$\\LocalScans\\ManualScan\nA=D1\n";
  // No policy text in this test names this scan, so it shows whether the clean-up of scans has
  // run: it must outlive the failed read and go with the successful one.
  SetDword("Custom Tasks\\ClientServerScheduledScan_9", "Kept", 1);
  struct Row {
    const char* name;
    uid_t uid;
    mode_t mode;
  };
  // Each row departs from the accepted form, root's file with mode 0644, in one point only, so a
  // refusal can be put down to that point.
  for (const Row& row : {Row{"owned by nobody", 65534, 0644}, Row{"writable by others", 0, 0666},
                         Row{"writable by the group", 0, 0664}}) {
    SCOPED_TRACE(row.name);
    WritePolicy(kReaderPolicy, text, row.uid, row.mode);
    CheckGRC();
    // A refused file is left in place, neither applied nor removed.
    EXPECT_TRUE(testkit::FileExists(kReaderPolicy));
    EXPECT_EQ(Value("LocalScans\\ManualScan", "A"), 0u);
    // The name must be free for the next row and for the symlink call, which fails when the path
    // exists.
    unlink(kReaderPolicy.c_str());
  }
  ASSERT_EQ(symlink(DataFile("policy.dat").c_str(), kReaderPolicy.c_str()), 0);
  CheckGRC();
  EXPECT_FALSE(KeyExists("LocalScans\\ManualScan"));
  // The link has to go before the next WritePolicy, whose chown and chmod follow links and would
  // change the data file itself.
  unlink(kReaderPolicy.c_str());

  // A read that fails leaves the file for the next check, and the
  // administrator's scheduled scans where they are.
  WritePolicy(kReaderPolicy, text);
  // This reader applies nothing and reports 0, which stands for a file that was not read to its
  // end.
  SetGrcFileReader([](int) { return 0; });
  CheckGRC();
  EXPECT_TRUE(testkit::FileExists(kReaderPolicy));
  EXPECT_EQ(Dword("Custom Tasks\\ClientServerScheduledScan_9", "Kept"), 1u);
  SetGrcFileReader(nullptr);
  // The file is the one the failed check left behind, so this also shows that a later check picks
  // it up without a new drop.
  CheckGRC();
  EXPECT_FALSE(testkit::FileExists(kReaderPolicy));
  EXPECT_EQ(Dword("LocalScans\\ManualScan", "A"), 1u);
  EXPECT_FALSE(KeyExists("Custom Tasks\\ClientServerScheduledScan_9"));
}

// With ProcessGRC at 0 a file is only searched for its flags. The first file has none and stays
// unapplied; the second carries PROCESSGRC=D1, which turns the setting on and has the file applied
// within the same check.
TEST_F(PolicyImport, ProcessGrcZeroOnlyScansForItsFlags) {
  SetDword("", "ProcessGRC", 0);
  WritePolicy(kReaderPolicy, "[KEYS]\n!KEY!=$REGROOT$\\LocalScans\\ManualScan\nA=D1\n");
  CheckGRC();
  EXPECT_TRUE(testkit::FileExists(kReaderPolicy));
  EXPECT_EQ(Value("LocalScans\\ManualScan", "A"), 0u);
  EXPECT_EQ(Dword("", "ProcessGRC"), 0u);

  WritePolicy(kReaderPolicy, "[KEYS]\nPROCESSGRC=D1\n!KEY!=$REGROOT$\\LocalScans\\ManualScan\nA=D1\n");
  CheckGRC();
  EXPECT_EQ(Dword("", "ProcessGRC"), 1u);
  EXPECT_FALSE(testkit::FileExists(kReaderPolicy));
  EXPECT_EQ(Dword("LocalScans\\ManualScan", "A"), 1u);
}

// Five cases go through one import: new scans that move to Custom Tasks, a stale scan that has
// run, a stale one that never ran, a user's own scan and a scan the policy still names. They
// differ only in AdminDefined, LastStart and Created, so each value set up here decides a case.
TEST_F(PolicyImport, AdministratorsScheduledScansFollowThePolicy) {
  // These defaults reach the moved scans: the policy text sets neither Default nor Enabled, yet
  // both are expected in each task below.
  SetDword("LocalScans\\CustomTaskDefaults", "Default", 1);
  SetDword("LocalScans\\CustomTaskDefaults\\Schedule", "Enabled", 1);
  SetDword("LocalScans\\Old", "AdminDefined", 1);
  SetDword("LocalScans\\Old\\Schedule", "LastStart", 5);
  SetDword("LocalScans\\Never", "AdminDefined", 1);
  SetDword("LocalScans\\Never\\Schedule", "Type", 1);
  // Without AdminDefined the scan is not the administrator's, so its absence from the policy does
  // not matter.
  SetDword("LocalScans\\Mine\\Schedule", "Type", 1);
  SetDword("LocalScans\\Kept", "AdminDefined", 1);
  // Created is 77 here and D77 in the file, which marks the schedule as unchanged and lets
  // LastStart 99 stay. A different number would make it a new schedule.
  SetDword("LocalScans\\Kept\\Schedule", "Created", 77);
  SetDword("LocalScans\\Kept\\Schedule", "LastStart", 99);
  WritePolicy(kReaderPolicy,
              "[KEYS]\n"
              "!KEY!=$REGROOT$\\LocalScans\\ClientServerScheduledScan_1\nAdminDefined=D1\nDescription=SFirst\n"
              "!KEY!=$REGROOT$\\LocalScans\\ClientServerScheduledScan_1\\Schedule\nType=D1\nMinOfDay=D600\n"
              "Created=D1000\n"
              "!KEY!=$REGROOT$\\LocalScans\\ClientServerScheduledScan_2\nAdminDefined=D1\n"
              "!KEY!=$REGROOT$\\LocalScans\\ClientServerScheduledScan_2\\Schedule\nType=D2\n"
              "!KEY!=$REGROOT$\\LocalScans\\Kept\nAdminDefined=D1\n"
              "!KEY!=$REGROOT$\\LocalScans\\Kept\\Schedule\nCreated=D77\n");
  CheckGRC();
  ASSERT_FALSE(testkit::FileExists(kReaderPolicy));
  for (const char* name : {"ClientServerScheduledScan_1", "ClientServerScheduledScan_2"}) {
    SCOPED_TRACE(name);
    const std::string task = std::string("Custom Tasks\\") + name;
    EXPECT_FALSE(KeyExists(std::string("LocalScans\\") + name));
    EXPECT_EQ(Dword(task, "Default"), 1u);
    EXPECT_EQ(Dword(task + "\\Schedule", "Enabled"), 1u);
    // The title is not in the policy text; the import sets it from the scan's key name.
    EXPECT_EQ(String(task, "StatusDialogTitle"), name);
  }
  // The fallback is 0 so that a missing value fails as well; the usual 0xDEADBEEF would pass this
  // comparison.
  EXPECT_NE(Dword("Custom Tasks\\ClientServerScheduledScan_1\\Schedule", "LocalCreated", 0), 0u)
      << "a new schedule starts afresh";
  EXPECT_EQ(String("Custom Tasks\\ClientServerScheduledScan_1", "Description"), "First");
  EXPECT_EQ(Dword("Custom Tasks\\ClientServerScheduledScan_1\\Schedule", "MinOfDay"), 600u);
  // The setup never wrote Enabled, and a missing value would read as 0xDEADBEEF, so the 0 was put
  // there by the import.
  EXPECT_EQ(Dword("LocalScans\\Old\\Schedule", "Enabled"), 0u) << "stale, ran before: disabled";
  EXPECT_FALSE(KeyExists("LocalScans\\Never")) << "stale, never ran: deleted";
  EXPECT_TRUE(KeyExists("LocalScans\\Mine\\Schedule"));
  EXPECT_EQ(Dword("LocalScans\\Kept\\Schedule", "LastStart"), 99u) << "an unchanged schedule keeps its last start";
  EXPECT_EQ(Dword("LocalScans\\Kept", "AdminDefined"), 1u);

  // Later checks without a file leave the moved scans alone.
  for (int i = 0; i < 2; ++i) CheckGRC();
  EXPECT_TRUE(KeyExists("Custom Tasks\\ClientServerScheduledScan_1\\Schedule"));
  EXPECT_TRUE(KeyExists("Custom Tasks\\ClientServerScheduledScan_2"));
}

}  // namespace
