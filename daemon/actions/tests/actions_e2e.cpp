// Actions on detections end to end, in a private sandbox: korcfgd with the
// daemon's settings, koregd intercepting the opens of a directory, wardend
// with a definitions set of the EICAR signature and one repairable test
// signature. Opening an infected file there quarantines, renames, deletes
// or repairs it as the real-time settings say; quartool shows and restores
// the items of the quarantine store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/actions/quarheader.h"
#include "daemon/logs/logline.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"

using namespace testkit;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace producttest;

const std::string kDir = "/opt/protected";
const std::string kStore = kHome + "/Quarantine";
// The test signature the engine can repair in place.
const std::string kRepairable = std::string("KORVALIS-REPAIRABLE") + "-TEST-SIGNATURE-0001";

std::string LogLineOf(const std::string& path) {
  for (const std::string& line : DailyLogLines())
    if (line.find(path) != std::string::npos) {
      return line;
    }
  return "";
}

std::string DeviceState() { return testkit::Run({ProgramPath("koregctl"), "state"}).out; }

RunResult Cat(const std::string& name) { return testkit::Run({"cat", kDir + "/" + name}); }

RunResult Quartool(const std::vector<std::string>& args) {
  std::vector<std::string> command = {ProgramPath("quartool")};
  command.insert(command.end(), args.begin(), args.end());
  return Run(command);
}

// The single item of the store: its file name's number.
std::string OnlyItem() {
  RunResult list = testkit::Run({"ls", kStore});
  std::istringstream in(list.out);
  std::string name, last;
  int count = 0;
  while (in >> name) last = name, ++count;
  return count == 1 && last.size() == 12 ? last.substr(0, 8) : "";
}

class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    producttest::PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    // In the sandbox's own /run: tests that run side by side share /tmp.
    WriteFile("/run/actions-extra.list", "500001 Korvalis-Repairable-Test 1 file,repair " + Hex(kRepairable) + "\n");
    RunResult made = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--date", "20240130", "--revision", "1", "--list",
                          "/run/actions-extra.list", kDefs + "/20240130.001"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
    MakeDirs(kDir, 0755);
  }

  void Start() {
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kDir});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "/debug=logging,EG,EGCFGOptions,Scan", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil(
        [] { return producttest::WardendServes(DeviceState()); },
        std::chrono::seconds(60)))
        << DeviceState() << wardend_.Output();
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::string log = ReadFile(kVelDir + "/qvdebug.log");
          size_t first = log.find("Reading registry settings");
          size_t second = first == std::string::npos ? first : log.find("Reading registry settings", first + 1);
          return second != std::string::npos &&
                 log.find("DeviceFlushCleanFileCache succeeded", second) != std::string::npos;
        },
        std::chrono::seconds(60)));
  }

  Process config_;
  Process device_;
  Process wardend_;
};

TEST_F(Actions, QuarantineOnAccessAndRestoreWithQuartool) {
  SetRealTime("FirstAction", 1);
  SetRealTime("SecondAction", 4);
  const std::string sample = kDir + "/eicar.com";
  WriteFile(sample, kEicar + "\n", 0640);
  ASSERT_EQ(chown(sample.c_str(), 65534, 65534), 0);
  struct timespec times[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, sample.c_str(), times, 0), 0);
  WriteFile("/run/original", kEicar + "\n");
  Start();

  RunResult denied = Cat("eicar.com");
  EXPECT_EQ(denied.status, 1);
  EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
  EXPECT_FALSE(FileExists(sample));

  const std::string item = OnlyItem();
  ASSERT_FALSE(item.empty()) << testkit::Run({"ls", "-la", kStore}).out;
  struct stat st {};
  ASSERT_EQ(stat((kStore + "/" + item + ".VBN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(kStore.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string line = LogLineOf(sample);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(GetLogFieldInt(line.c_str(), 10), 1u) << line;
  EXPECT_EQ(GetLogFieldInt(line.c_str(), 18), std::stoul(item, nullptr, 16)) << line;

  // Looking at the store changes nothing in it.
  const std::string itemBytes = testkit::ReadFile(kStore + "/" + item + ".VBN");
  RunResult shown = Quartool({"show", item});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("display name: " + sample));
  EXPECT_THAT(shown.out, HasSubstr("path:         " + sample));
  EXPECT_THAT(shown.out, HasSubstr("owner:        nobody (65534)"));
  EXPECT_THAT(shown.out, HasSubstr("mode:         0640"));
  EXPECT_THAT(shown.out, HasSubstr("EICAR"));
  EXPECT_THAT(Quartool({"list"}).out, HasSubstr(item + "  quarantined  " + sample));
  EXPECT_EQ(testkit::ReadFile(kStore + "/" + item + ".VBN"), itemBytes);
  EXPECT_EQ(OnlyItem(), item);

  // Restored elsewhere (the protected directory would deny reading it back).
  const std::string target = "/run/restored.com";
  RunResult restored = Quartool({"restore", item, target});
  ASSERT_EQ(restored.status, 0) << restored.err;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1500000000);
  EXPECT_EQ(testkit::Run({"cmp", target, "/run/original"}).status, 0);

  WriteFile("/run/existing", "untouched\n");
  RunResult exclusive = Quartool({"restore", item, "/run/existing", "--exclusive"});
  EXPECT_EQ(exclusive.status, 1);
  EXPECT_EQ(exclusive.err, "quartool: restore " + item + ": /run/existing: the file exists (--exclusive)\n");
  EXPECT_EQ(ReadFile("/run/existing"), "untouched\n");
  // A target whose directory is missing is named with that cause.
  RunResult nowhere = Quartool({"restore", item, "/run/no-such-dir/restored.com"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err,
            "quartool: restore " + item + ": /run/no-such-dir/restored.com: its directory /run/no-such-dir does not "
            "exist\n");

  // An item of the older header layout, built by hand.
  auto old = std::make_unique<QuarantineOldItemHeader>();
  std::memset(static_cast<void*>(old.get()), 0, sizeof *old);
  old->headerSize = kQuarantineOldHeaderSize;
  std::strcpy(old->displayName, "/srv/old/setup.exe");
  std::strcpy(old->sourcePath, "/srv/old/setup.exe");
  std::strcpy(old->logLine, "\"old line\",5,1");
  old->mode = kQuarantineModeQuarantine;
  old->itemNumber = 0x77;
  QuarantineFileStat oldStat{};
  oldStat.mode = S_IFREG | 0755;
  oldStat.uid = 0;
  std::memcpy(old->statBlock + 20, &oldStat, sizeof oldStat);
  WriteFile(kStore + "/00000077.VBN", std::string(reinterpret_cast<const char*>(old.get()), sizeof *old), 0600);
  RunResult oldShown = Quartool({"show", "77"});
  EXPECT_EQ(oldShown.status, 0) << oldShown.err;
  EXPECT_THAT(oldShown.out, HasSubstr("display name: /srv/old/setup.exe"));
  EXPECT_THAT(oldShown.out, HasSubstr("owner:        root (0)"));
  EXPECT_THAT(oldShown.out, HasSubstr("mode:         0755"));
  EXPECT_THAT(oldShown.out, HasSubstr("log line:     \"old line\",5,1"));

  // A member's kept name whose member part climbs is not restored to; the
  // cause says so, and a PATH given restores it.
  MakeDirs("/run/box.zip>>x", 0755);
  std::strcpy(old->displayName, "/run/box.zip>>x/../../etc/climbed.sh");
  WriteFile(kStore + "/00000077.VBN", std::string(reinterpret_cast<const char*>(old.get()), sizeof *old), 0600);
  RunResult climbed = Quartool({"restore", "77"});
  EXPECT_EQ(climbed.status, 1);
  EXPECT_EQ(climbed.err, "quartool: restore 00000077: /run/box.zip>>x/../../etc/climbed.sh: the name it keeps has a "
                         "\"..\" component; give a PATH\n");
  EXPECT_FALSE(FileExists("/etc/climbed.sh"));
  EXPECT_EQ(Quartool({"restore", "77", "/run/given.sh"}).status, 0);
  EXPECT_TRUE(FileExists("/run/given.sh"));
  // A name with a newline shows as one line, its control bytes as "?": it
  // cannot show an item that is not there.
  std::strcpy(old->displayName, "/tmp/two\n00000099  quarantined  /etc/passwd\x1b[2K");
  WriteFile(kStore + "/00000077.VBN", std::string(reinterpret_cast<const char*>(old.get()), sizeof *old), 0600);
  EXPECT_THAT(Quartool({"list"}).out,
              HasSubstr("00000077  quarantined  /tmp/two?00000099  quarantined  /etc/passwd?[2K\n"));
  EXPECT_THAT(Quartool({"list"}).out, Not(HasSubstr("\n00000099")));
  EXPECT_THAT(Quartool({"show", "77"}).out, HasSubstr("display name: /tmp/two?00000099  quarantined  /etc/passwd?[2K\n"));

  EXPECT_EQ(Quartool({"delete", item}).status, 0);
  EXPECT_EQ(Quartool({"show", item}).status, 1);
}

TEST_F(Actions, RenameDeleteAndRepairOnAccess) {
  WriteFile(kDir + "/a.exe", kEicar);
  WriteFile(kDir + "/b.exe", kEicar);
  WriteFile(kDir + "/b.VIR", "taken\n");
  WriteFile(kDir + "/c.exe", kEicar);
  WriteFile(kDir + "/gone.com", kEicar);
  WriteFile(kDir + "/fixable.bin", "head " + kRepairable + " tail\n");
  SetRealTime("FirstAction", 2);
  SetRealTime("SecondAction", 4);
  Start();

  // Renamed files are only looked at: opening one would act on it again.
  EXPECT_EQ(Cat("a.exe").status, 1);
  EXPECT_FALSE(FileExists(kDir + "/a.exe"));
  EXPECT_TRUE(FileExists(kDir + "/a.VIR"));
  EXPECT_EQ(Cat("b.exe").status, 1);
  EXPECT_TRUE(FileExists(kDir + "/b.V01"));
  EXPECT_FALSE(FileExists(kDir + "/b.exe"));
  EXPECT_EQ(ReadFile(kDir + "/b.VIR"), "taken\n");
  // An extension that would leave the directory falls back to VIR.
  SetRealTimeString("RenameExt", "../x");
  EXPECT_EQ(Cat("c.exe").status, 1);
  EXPECT_TRUE(FileExists(kDir + "/c.VIR"));
  EXPECT_FALSE(FileExists("/opt/c.x"));
  EXPECT_FALSE(FileExists(kDir + "/c.exe"));

  SetRealTime("FirstAction", 3);
  EXPECT_EQ(Cat("gone.com").status, 1);
  EXPECT_FALSE(FileExists(kDir + "/gone.com"));
  EXPECT_EQ(GetLogFieldInt(LogLineOf(kDir + "/gone.com").c_str(), 10), 3u);

  // Repaired: with DenyAccess 2 a cleaned file opens, and scans clean.
  SetRealTime("FirstAction", 5);
  SetRealTime("DenyAccess", 2);
  RunResult repaired = Cat("fixable.bin");
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_THAT(repaired.out, HasSubstr("head "));
  EXPECT_THAT(repaired.out, ::testing::Not(HasSubstr(kRepairable)));
  EXPECT_EQ(GetLogFieldInt(LogLineOf(kDir + "/fixable.bin").c_str(), 10), 5u);
  RunResult rescanned = testkit::Run({ProgramPath("vetool"), "scan", kDir + "/fixable.bin"});
  EXPECT_EQ(rescanned.status, 0) << rescanned.out << rescanned.err;
}

}  // namespace
