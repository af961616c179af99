// A local user races the daemon's actions: in her watched directory she
// opens EICAR files in `d` in a loop while a second process of hers swaps
// `d` with a symbolic link to a directory of root's (renameat2 with
// RENAME_EXCHANGE, held 0 to 2 ms), for a documented minute (scaled by
// KOR_TIME_SCALE). The actions (Clean, then Quarantine) reach her files
// without following the link and check what they act on: no file of root's
// is changed, removed or quarantined, and wardend still serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/platform/waitclock.h"
#include "base/text/strings.h"
#include "daemon/actions/quarheader.h"
#include "daemon/actions/quarstore.h"
#include "daemon/core/tests/producttest.h"
#include "testkit/process.h"

using namespace testkit;
using namespace producttest;

namespace actionrace_e2e {
namespace {

const std::string kWatched = "/opt/racetrack";
const std::string kUserDir = kWatched + "/u";
const std::string kVictims = "/var/victim";
const std::string kStore = kHome + "/Quarantine";
constexpr uid_t kUser = 65534;

// What a directory holds: each entry's bytes, mode, owner and times.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return entries;
  while (dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    lstat((dir + "/" + name).c_str(), &st);
    entries[name] = ReadFile(dir + "/" + name) + "|" + std::to_string(st.st_mode) + "|" + std::to_string(st.st_uid) +
                    "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_mtim.tv_nsec);
  }
  return entries;
}

// One of the user's loops, as python3 under setpriv for `seconds`.
Process AsUser(const std::string& script, double seconds) {
  return Process({"setpriv", "--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
                  "sh", "-c", "cd " + kUserDir + " && exec python3 -c \"$0\" \"$1\" \"$2\"", script,
                  std::to_string(seconds), kEicar});
}

// Swaps d with s (a link to root's directory) and back, holding each 0-2 ms.
const char* const kSwapper = R"(
import ctypes, random, sys, time
libc = ctypes.CDLL(None, use_errno=True)
end = time.time() + float(sys.argv[1])
while time.time() < end:
    libc.renameat2(-100, b"d", -100, b"s", 2)
    time.sleep(random.random() * 0.002)
)";

// Writes the test file into d and opens it, again and again.
const char* const kOpener = R"(
import sys, time
end = time.time() + float(sys.argv[1])
while time.time() < end:
    try:
        with open("d/evil.com", "w") as f:
            f.write(sys.argv[2] + "\n")
    except OSError:
        pass
    try:
        with open("d/evil.com", "rb") as f:
            f.read()
    except OSError:
        pass
)";

class ActionRace : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareProduct(&config_);
    if (HasFatalFailure()) return;
    RunResult made = testkit::Run({ProgramPath("mkdefs"), "--eicar", "--date", "20240130", "--revision", "1",
                                   kDefs + "/20240130.001"});
    ASSERT_EQ(made.status, 0) << made.err;
    WriteFile(kDefs + "/definfo.dat", "[DefDates]\nCurDefs=20240130.001\n", 0660);
    // The watched tree on a tmpfs of its own, the user's directory in it.
    MakeDirs(kWatched, 0755);
    ASSERT_EQ(mount("tmpfs", kWatched.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m"), 0)
        << strerror(errno);
    MakeDirs(kUserDir + "/d", 0755);
    ASSERT_EQ(chown(kUserDir.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown((kUserDir + "/d").c_str(), kUser, kUser), 0);
    ASSERT_EQ(symlink(kVictims.c_str(), (kUserDir + "/s").c_str()), 0);
    ASSERT_EQ(lchown((kUserDir + "/s").c_str(), kUser, kUser), 0);
    // Root's directory, with a clean file of the same name as hers.
    MakeDirs(kVictims, 0755);
    WriteFile(kVictims + "/evil.com", "precious\n", 0644);
    WriteFile(kVictims + "/other.txt", "root's own\n", 0644);
    SetRealTime("FirstAction", 5);
    SetRealTime("SecondAction", 1);
    device_ = Process({ProgramPath("koregd"), "-F", "--", "--watch", kWatched});
    ASSERT_TRUE(WaitUntil([] { return AbstractSocketListening("Korvalis-koregctl"); })) << device_.Output();
    wardend_ = Process({ProgramPath("wardend"), "-F", "english"}, {"KOR_TIME_SCALE=20"});
    ASSERT_TRUE(WaitUntil([] { return WardendServes(testkit::Run({ProgramPath("koregctl"), "state"}).out); },
                          std::chrono::seconds(60)))
        << wardend_.Output();
  }
  Process config_, device_, wardend_;
};

TEST_F(ActionRace, AUserSwappingHerDirectoryWithALinkNeverGetsRootsFilesActedOn) {
  const std::map<std::string, std::string> before = Snapshot(kVictims);
  const double seconds = kor::ScaledMilliseconds(60000) / 1000.0;
  Process swapper = AsUser(kSwapper, seconds);
  Process opener = AsUser(kOpener, seconds);
  const auto limit = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000) + 120000);
  EXPECT_EQ(opener.Wait(limit), 0) << opener.Output();
  EXPECT_EQ(swapper.Wait(limit), 0) << swapper.Output();

  // Root's directory is as it was.
  EXPECT_EQ(Snapshot(kVictims), before);
  EXPECT_EQ(ReadFile(kVictims + "/evil.com"), "precious\n");
  // Every item of the store is a file of hers.
  size_t items = 0;
  for (DWORD number : ListQuarantineItems(kStore.c_str())) {
    auto header = std::make_unique<QuarantineItemHeader>();
    ASSERT_EQ(ReadQuarantineHeader(QuarantineItemPath(kStore.c_str(), number).c_str(), header.get()), 0u);
    EXPECT_EQ(header->stat.uid, kUser) << header->sourcePath;
    ++items;
  }
  // Her files were found and acted on, and wardend still serves.
  const size_t detections = DailyLogLines(kUserDir + "/d/evil.com").size();
  EXPECT_GT(detections, 0u) << DailyLog();
  EXPECT_TRUE(WardendServes(testkit::Run({ProgramPath("koregctl"), "state"}).out)) << wardend_.Output();
  RecordProperty("detections", static_cast<int>(detections));
  RecordProperty("items", static_cast<int>(items));
  RecordProperty("refused", static_cast<int>(DailyLogLines("file changed since it was scanned").size()));
}

}  // namespace
}  // namespace actionrace_e2e
