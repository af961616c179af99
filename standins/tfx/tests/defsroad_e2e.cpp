// Definitions updates on the whole road, as the installed product runs them
// (testkit/installed.h: its programs, libraries, plug-ins and update client
// where the packages put them): the test management server (mgmtsrv) offers
// full sets and micro-definition patches (tfxctl publish); the update
// engine's session (libtfx inside the update plug-in of orbd, for its
// schedule and Update_Now, or vel, for veltfwrap and a tray update) drives
// the real definitions callback, which installs through the definitions
// utilities, libmendkit and libKorDltCl; wardend then loads the new set.
// Sets that fail on the way never leave wardend without definitions (each
// step checked where the product shows it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/registry/registry.h"
#include "base/registry/regutil.h"
#include "daemon/core/tests/producttest.h"
#include "orbd/tests/orbserverroad.h"
#include "orbd/tests/orbtest.h"
#include "testkit/defsets.h"
#include "testkit/installed.h"
#include "testkit/mgmtserver.h"
#include "testkit/process.h"
#include "tfman/plugin/tests/tfroadkit.h"

using namespace testkit;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using producttest::kDefs;
using producttest::PatternName;

const std::string kBase = "/opt/Korvalis";
const std::string kProduct = kBase + "/korvalis_antivirus";
const std::string kTidefetch = kBase + "/Tidefetch";
const std::string kWatched = "/opt/protected";
const std::string kVelLog = "/run/vel.log";
const std::string kDebugLog = producttest::kVelDir + "/qvdebug.log";
const std::string kMarkerB = "KORVALIS-DEFS-ROAD-MARKER-B-0001";
const char kRolledBack[] = "Korvalis AntiVirus has rolled this computer back to the most recent valid set";

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string FileOrEmpty(const std::string& path) { return FileExists(path) ? ReadFile(path) : ""; }

// The logs of the component libraries: one file per process, the module
// name, "_" and the process id (as their logging configuration below asks).
using LogMarks = std::map<std::string, size_t>;
LogMarks LogSizes(const std::string& module) {
  LogMarks sizes;
  for (const auto& e : fs::directory_iterator("/run")) {
    const std::string name = e.path().filename().string();
    if (name.rfind(module + "_", 0) == 0 && e.path().extension() == ".log") sizes[e.path().string()] = fs::file_size(e.path());
  }
  return sizes;
}
// What the module logged since `marks` (all of it for an empty mark).
std::string LoggedSince(const std::string& module, const LogMarks& marks = {}) {
  std::string text;
  for (const auto& [path, size] : LogSizes(module)) {
    const auto mark = marks.find(path);
    const size_t from = mark == marks.end() ? 0 : mark->second;
    if (size > from) text += ReadFile(path).substr(from);
  }
  return text;
}

// The notifications the callback logged since `marks`.
std::vector<std::string> EventsSince(const LogMarks& marks) {
  const std::string tail = LoggedSince("pivex", marks);
  static const std::regex kEvent("(ComponentSync|PreSession|PostSession|PrePackage|PostPackage)Event");
  std::vector<std::string> events;
  for (std::sregex_iterator it(tail.begin(), tail.end(), kEvent), end; it != end; ++it) events.push_back((*it)[1]);
  return events;
}

// "definitions \"M/D/YYYY rev. 1\"" of `trayctl versions` for a set dated YYYYMMDD.
std::string VersionsText(const std::string& date) {
  return "definitions \"" + std::to_string(std::stoi(date.substr(4, 2))) + "/" +
         std::to_string(std::stoi(date.substr(6, 2))) + "/" + date.substr(0, 4) + " rev. 1\"";
}

void SetRootText(const char* name, const std::string& value) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard", &key), 0);
  SetKeyString(key, name, value.c_str());
  RegCloseKey(key);
}

void FlipByte(const std::string& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(40);
  f.put('\x7f');
}

class DefsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DefsSignerDir().empty()) GTEST_SKIP() << "this build embeds given anchors: no throw-away signer";
    for (const char* tool : {"xdelta3", "bsdiff"})
      if (testkit::Run({"sh", "-c", std::string("command -v ") + tool}).status != 0) GTEST_SKIP() << tool << " is missing";
    tfroadkit::PrepareRoad(kBase, 0700, "Defs.Road.B", kMarkerB, &config_, &dateA_, &dateB_);
    if (HasFatalFailure()) return;
    for (const char* module : {"pivex", "microdef"})
      WriteFile(std::string("/etc/korvalis/") + module + ".logging.conf",
                std::string("logger.enabled=true\nlogger.level=debug\nlogger.sink=file\nlogger.sink.file.filePath=/run/") +
                    module + ".log\n");
    tfroadkit::InstallSetA();
    if (HasFatalFailure()) return;
    // The installed update client, where wardend and the update plug-in
    // start it, logging where the test reads.
    WriteFile(kProduct + "/vel.conf", "log=" + kVelLog + "\n");
  }

  // A signed set in /run/NAME dated `date`: set B's signatures and one more
  // for each marker.
  static void MakeSet(const std::string& name, const std::string& date, const std::vector<std::string>& markers,
                      const std::vector<std::string>& options = {}) {
    std::string list = "200 Defs.Road.B 1 - " + producttest::Hex(kMarkerB) + "\n";
    for (size_t i = 0; i < markers.size(); ++i)
      list += std::to_string(201 + i) + " Defs.Road.M" + std::to_string(i) + " 1 - " + producttest::Hex(markers[i]) + "\n";
    WriteFile("/run/" + name + ".list", list);
    std::vector<std::string> all = {"--list", "/run/" + name + ".list"};
    all.insert(all.end(), options.begin(), options.end());
    RunResult made = MakeSignedDefs("/run/" + name, date, 1, all);
    ASSERT_EQ(made.status, 0) << made.err;
  }

  void StartWardendOnA(const std::string& debug, const std::string& timeScale = "20") {
    tfroadkit::StartWardendOnA(kWatched, kMarkerB, debug, dateA_, &device_, &wardend_, timeScale);
    if (HasFatalFailure()) return;
    WriteFile(kWatched + "/eicar.com", producttest::kEicar);
  }

  // wardend on the set dated `date`, which alone denies the file `name`
  // holding `marker`.
  void ExpectWardendOn(const std::string& date, const std::string& name, const std::string& marker) {
    EXPECT_EQ(StoreCurDefs(kDefs), date + ".001") << FileOrEmpty(kVelLog);
    EXPECT_TRUE(WaitUntil([&] { return PatternName() == date + ".001"; }, 60s)) << PatternName() << wardend_.Output();
    RunResult denied = testkit::Run({"cat", kWatched + "/" + name});
    EXPECT_EQ(denied.status, 1) << name << " holds " << marker;
    EXPECT_THAT(denied.err, HasSubstr("Operation not permitted"));
    EXPECT_THAT(testkit::Run({InstalledProgram("trayctl"), "versions"}).out, HasSubstr(VersionsText(date)));
  }

  // A file holding `marker`, opened (and cached clean) under the set in use.
  static void PlantMarker(const std::string& name, const std::string& marker) {
    WriteFile(kWatched + "/" + name, marker + "\n");
    ASSERT_EQ(testkit::Run({"cat", kWatched + "/" + name}).status, 0);
  }

  std::string dateA_, dateB_;
  Process config_, device_, wardend_;
};

// The update plug-in's schedule brings full set B, veltfwrap a patch from B
// to C, Update_Now full set D, and a tray update, offered a patch made for
// another base, falls back to full set E in the same session.
TEST_F(DefsRoad, EveryRoadBringsNewDefinitionsToWardend) {
  StartWardendOnA("/debug=logging");
  if (HasFatalFailure()) return;
  orbroad::ServerRoadR server;
  ASSERT_TRUE(server.Start()) << server.error();
  MgmtServer& content = server.link().server();
  MakeDirs(content.stateDir() + "/content", 0755);
  RunResult added = testkit::Run({InstalledProgram("tfxctl"), "add-server", kTidefetch, "127.0.0.1",
                                  std::to_string(content.port()), "--protocol", "2", "--path", "/content"});
  ASSERT_EQ(added.status, 0) << added.err;
  SetRootText("CABundleFile", MgmtServer::PkiFile("ca.pem"));
  tfroadkit::PublishFull(content, "/run/B");
  if (HasFatalFailure()) return;
  const pid_t orbd = orbtest::StartOrbd({"KOR_TIME_SCALE=60"});
  auto story = [&] { return FileOrEmpty(orbtest::kDebugLog) + FileOrEmpty(kVelLog) + wardend_.Output(); };

  // The schedule's first run, in the plug-in's process: a full set, on a
  // callback object of its own after the first one's ComponentSync.
  ASSERT_TRUE(WaitUntil([&] { return PatternName() == dateB_ + ".001"; }, 120s)) << story();
  ExpectWardendOn(dateB_, "marker.txt", kMarkerB);
  EXPECT_NE(FileOrEmpty(orbtest::kDebugLog).find("[tfman.CTfScheduleMgr]runTidefetch: Successfully ran Tidefetch"),
            std::string::npos);
  EXPECT_EQ(EventsSince({}), (std::vector<std::string>{"ComponentSync", "PreSession", "ComponentSync", "PrePackage",
                                                      "PostPackage", "PostSession"}));

  // veltfwrap: the patch from the set in use (direct deltas), applied once
  // through libmendkit; the new set's files are those of C.
  const std::string dateC = DateMonthsAgo(1, 3);
  const std::string markerC = "KORVALIS-DEFS-ROAD-MARKER-C-0001";
  MakeSet("C", dateC, {markerC});
  tfroadkit::PublishMicro(content, "/run/B", "/run/C", false);
  if (HasFatalFailure()) return;
  PlantMarker("markerC.txt", markerC);
  LogMarks from = LogSizes("pivex");
  RunResult tool = testkit::Run({InstalledProgram("veltfwrap")}, "", 180s, {"KOR_TIME_SCALE=60"});
  EXPECT_EQ(tool.status, 0) << tool.out << tool.err << story();
  ExpectWardendOn(dateC, "markerC.txt", markerC);
  EXPECT_EQ(testkit::Run({"diff", "-r", kDefs + "/" + dateC + ".001", "/run/C"}).status, 0);
  EXPECT_EQ(EventsSince(from), (std::vector<std::string>{"ComponentSync", "PreSession", "PrePackage", "PostPackage",
                                                         "PostPackage", "PostSession"}));
  const std::string patched = LoggedSince("microdef");
  EXPECT_THAT(patched, HasSubstr("Found delta engine with name: xdelta, dll: libKorDltCl.so"));
  EXPECT_THAT(patched, HasSubstr("CDoduzEdulicationImp::PatchFileKorDelta - start"));
  EXPECT_THAT(FileOrEmpty(kVelLog), HasSubstr("session: package micro " + dateB_ + ".001-" + dateC + ".001.micro"));

  // Update_Now from the server: a full set, in the plug-in's process.
  const std::string dateD = DateMonthsAgo(1, 4);
  const std::string markerD = "KORVALIS-DEFS-ROAD-MARKER-D-0001";
  MakeSet("D", dateD, {markerC, markerD});
  tfroadkit::PublishFull(content, "/run/D");
  PlantMarker("markerD.txt", markerD);
  from = LogSizes("pivex");
  const char kGuid[] = "D1000000000000000000000000000001";
  server.Queue(kGuid, "TF", "Update_Now");
  ASSERT_TRUE(WaitUntil([&] { return server.Posted(kGuid, 3).state == 3; }, 180s)) << story();
  EXPECT_EQ(server.Posted(kGuid, 3).subState, 0);
  EXPECT_NE(FileOrEmpty(orbtest::kDebugLog).find("[tfman.CTFCommand]WorkerThread: Successfully ran Tidefetch"),
            std::string::npos);
  ExpectWardendOn(dateD, "markerD.txt", markerD);
  EXPECT_EQ(EventsSince(from), (std::vector<std::string>{"ComponentSync", "PreSession", "ComponentSync", "PrePackage",
                                                         "PostPackage", "PostSession"}));

  // A tray update, offered a patch made from another set of D's date: the
  // patch fails, the callback asks for full definitions, and full set E
  // follows in the same session.
  const std::string dateE = DateMonthsAgo(1, 5);
  const std::string markerE = "KORVALIS-DEFS-ROAD-MARKER-E-0001";
  MakeSet("D2", dateD, {"KORVALIS-DEFS-ROAD-OTHER-BASE-01"});
  MakeSet("E", dateE, {markerC, markerD, markerE});
  tfroadkit::PublishMicro(content, "/run/D", "/run/E", false, "/run/D2");
  tfroadkit::PublishFull(content, "/run/E");
  if (HasFatalFailure()) return;
  PlantMarker("markerE.txt", markerE);
  from = LogSizes("pivex");
  ASSERT_EQ(testkit::Run({InstalledProgram("trayctl"), "update"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return PatternName() == dateE + ".001"; }, 120s)) << story();
  ExpectWardendOn(dateE, "markerE.txt", markerE);
  EXPECT_EQ(EventsSince(from),
            (std::vector<std::string>{"ComponentSync", "PreSession", "PrePackage", "PostPackage", "PostPackage",
                                      "ComponentSync", "PrePackage", "PostPackage", "PostSession"}));
  const std::string pivex = LoggedSince("pivex", from);
  EXPECT_THAT(pivex, HasSubstr("Failed to apply patch."));
  EXPECT_THAT(pivex, HasSubstr("Enter RequestFullDefinitions()"));
  orbtest::StopOrbd(orbd, 60s);
}

// Through tray updates: a patch whose result fails its check and a signed
// set the engine refuses both leave wardend on set A; so does a newest set
// that fails its check in the store (the utilities fall back to A); and a
// rollback request removes the newer legacy pattern file only.
TEST_F(DefsRoad, BadSetsNeverLeaveWardendWithoutDefinitions) {
  StartWardendOnA("/debug=Logging,DefMgmt,Print");
  if (HasFatalFailure()) return;
  std::unique_ptr<MgmtServer> content;
  tfroadkit::StartContentServer(&content, kTidefetch, false);
  if (HasFatalFailure()) return;
  auto story = [&] { return FileOrEmpty(kVelLog) + FileOrEmpty(kDebugLog) + wardend_.Output(); };
  auto update = [&](const std::string& result) {
    const size_t before = Occurrences(FileOrEmpty(kVelLog), "session result: ");
    ASSERT_EQ(testkit::Run({InstalledProgram("trayctl"), "update"}).status, 0);
    ASSERT_TRUE(WaitUntil([&] { return Occurrences(FileOrEmpty(kVelLog), "session result: ") > before; }, 120s))
        << story();
    EXPECT_THAT(FileOrEmpty(kVelLog), HasSubstr("session result: " + result));
  };
  auto expectOnA = [&](const char* step) {
    EXPECT_EQ(StoreCurDefs(kDefs), dateA_ + ".001") << step;
    EXPECT_EQ(PatternName(), dateA_ + ".001") << step;
    EXPECT_NE(testkit::Run({"cat", kWatched + "/eicar.com"}).status, 0) << step << ": EICAR is still denied";
  };

  // A patch from the hub (A) whose result was changed after signing.
  MakeSet("Bbad", dateB_, {});
  FlipByte("/run/Bbad/virscan1.dat");
  tfroadkit::PublishMicro(*content, "/run/A", "/run/Bbad", true);
  if (HasFatalFailure()) return;
  update("0x80012002");
  EXPECT_THAT(LoggedSince("pivex"), HasSubstr("It appears that the current definitions may be bad"));
  expectOnA("patched set refused");
  EXPECT_EQ(testkit::Run({"cat", kWatched + "/marker.txt"}).status, 0);

  // A signed set whose definitions the engine refuses: installed, refused on
  // load, given up by the store; A loaded again and the rollback logged.
  MakeSet("R", DateMonthsAgo(1, 3), {}, {"--bad-body"});
  tfroadkit::PublishFull(*content, "/run/R");
  update("0x00010000");
  ASSERT_TRUE(WaitUntil([] { return Occurrences(producttest::DailyLog(), kRolledBack) == 1; })) << story();
  expectOnA("refused by the engine");
  EXPECT_FALSE(fs::exists(kDefs + "/" + DateMonthsAgo(1, 3) + ".001"));
  EXPECT_THAT(FileOrEmpty(kDebugLog), HasSubstr(".001 was refused; loading the last good set"));

  // A newest set that fails its check in the store (installed unchecked):
  // the definitions utilities fall back to A, the search says so.
  MakeSet("F", DateMonthsAgo(1, 4), {});
  FlipByte("/run/F/virscan1.dat");
  RunResult installed = testkit::Run({InstalledProgram("dutool"), "-c", "/etc/korvalis/defutils.conf", "install", "/run/F"});
  ASSERT_EQ(installed.out, "DU_S_NEW_DEFS_INSTALLED\n") << installed.err;
  ASSERT_TRUE(producttest::AnnounceNewPatternFile());
  ASSERT_TRUE(WaitUntil([] { return Occurrences(producttest::DailyLog(), kRolledBack) == 2; })) << story();
  EXPECT_TRUE(WaitUntil([&] { return PatternName() == dateA_ + ".001"; })) << "the name of the set in use stays";
  expectOnA("fallen back");
  // The rollback asks for a remediation through the update plug-in's marker.
  EXPECT_TRUE(WaitUntil([] { return fs::exists(kTidefetch + "/TfRemediateReq"); })) << story();

  // Legacy pattern files VD<N-1>, VD<N>, VD<N+1> (hexadecimal versions), N
  // just below the set in use: a rollback to N removes VD<N+1> only.
  const int year = std::stoi(dateA_.substr(0, 4)), month = std::stoi(dateA_.substr(4, 2)),
            day = std::stoi(dateA_.substr(6, 2));
  const uint32_t inUse = uint32_t(year - 1998) << 18 | uint32_t(month) << 14 | uint32_t(day) << 9 | 1u;
  const uint32_t target = inUse - 1;
  auto legacy = [](uint32_t version) {
    char name[32];
    std::snprintf(name, sizeof name, "VD%X.VDB", version);
    return producttest::kHome + "/" + name;
  };
  for (uint32_t v : {target - 1, target, target + 1}) WriteFile(legacy(v), "legacy pattern file\n");
  HKEY control = 0;
  ASSERT_EQ(RegOpenKeyUtf8(HKEY_LOCAL_MACHINE, "\\Korvalis Bexguard\\AV\\ProductControl", &control), 0);
  SetRegDwordUtf8(control, "MakeActivePatternTime", static_cast<DWORD>(time(nullptr)));
  SetRegDwordUtf8(control, "MakeActivePattern", target);
  RegCloseKey(control);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(legacy(target + 1)); }, 120s)) << story();
  EXPECT_TRUE(fs::exists(legacy(target - 1)));
  EXPECT_TRUE(fs::exists(legacy(target)));
  EXPECT_TRUE(WaitUntil([] { return FileOrEmpty(kDebugLog).find("CheckPattern(TRUE) returned 1.") != std::string::npos; }))
      << story();
  EXPECT_TRUE(WaitUntil([] { return producttest::MainDword("ProductControl\\MakeActivePattern", 1) == 1; }))
      << "the request is done";
  expectOnA("rolled back");
}

// A correctly signed set older than the one in use and without the EICAR
// signature, dropped into the store's incoming directory (root and the
// avdefs group may write there): a tray definitions check, an update
// session and the install of a newer set each refuse it; the set in use
// stays, EICAR stays denied, and wardend records one definitions event
// naming both sets for the one it refused itself.
TEST_F(DefsRoad, AnOlderSetDroppedIntoIncomingIsRefusedOnEveryRoad) {
  // At time scale 1 wardend's timer looks into incoming at its first tick
  // and then only minutes later: each road below meets the set first.
  StartWardendOnA("/debug=Logging,DefMgmt,Print", "1");
  if (HasFatalFailure()) return;
  const std::string checking = "CheckPattern() : Checking for newer patterns";
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(FileOrEmpty(kDebugLog), checking) >= 2; }, 60s))
      << "the timer's first check" << FileOrEmpty(kDebugLog);
  std::unique_ptr<MgmtServer> content;
  tfroadkit::StartContentServer(&content, kTidefetch, false);
  if (HasFatalFailure()) return;
  tfroadkit::PublishFull(*content, "/run/A");
  if (HasFatalFailure()) return;

  // O: two months old, signed, a signature of its own and no EICAR.
  const std::string dateO = DateMonthsAgo(2, 1);
  WriteFile("/run/O.list", "300 Defs.Road.Old 1 - " + producttest::Hex("KORVALIS-DEFS-ROAD-OLD-SET-0001") + "\n");
  RunResult made =
      testkit::Run({ProgramPath("mkdefs"), "--list", "/run/O.list", "--date", dateO, "--revision", "1", "/run/O"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto setText = [](const std::string& date) {
    return date + ".001 (" + date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + " revision 1)";
  };
  const std::string event = "Korvalis AntiVirus refused the virus definitions " + setText(dateO) +
                            " found in the incoming directory: they are not newer than the virus definitions in use, " +
                            setText(dateA_) + ".";
  const std::string incoming = kDefs + "/incoming";
  // O's files moved into incoming as one step under the incoming lock,
  // from beside the store (one file system).
  const std::string staged = kBase + "/staged";
  auto drop = [&] {
    fs::remove_all(staged);
    fs::copy("/run/O", staged);
    MakeDirs(incoming, 0770);
    const std::string lock = incoming + "/inlock.dat";
    ASSERT_TRUE(WaitUntil([&] {
      int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      close(fd);
      return true;
    }));
    for (const auto& entry : fs::directory_iterator(staged))
      fs::rename(entry.path(), incoming + "/" + entry.path().filename().string());
    unlink(lock.c_str());
  };
  auto incomingEmpty = [&] {
    for (const auto& entry : fs::directory_iterator(incoming))
      if (entry.path().filename() != "inlock.dat") return false;
    return true;
  };
  auto expectKept = [&](const char* step, const std::string& date) {
    EXPECT_TRUE(incomingEmpty()) << step;
    EXPECT_FALSE(fs::exists(kDefs + "/" + dateO + ".001")) << step;
    EXPECT_EQ(StoreCurDefs(kDefs), date + ".001") << step;
    EXPECT_TRUE(WaitUntil([&] { return PatternName() == date + ".001"; }, 60s)) << step << ": " << PatternName();
    EXPECT_NE(testkit::Run({"cat", kWatched + "/eicar.com"}).status, 0) << step << ": EICAR is still denied";
  };
  auto story = [&] { return FileOrEmpty(kVelLog) + FileOrEmpty(kDebugLog) + wardend_.Output(); };

  // A tray definitions check: wardend refuses O and says so once.
  drop();
  ASSERT_EQ(testkit::Run({InstalledProgram("trayctl"), "check"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(producttest::DailyLog(), event) == 1; })) << story();
  expectKept("tray check", dateA_);

  // An update session (a tray update; nothing newer offered): the
  // definitions callback refuses O in the session's first step.
  drop();
  const size_t sessions = Occurrences(FileOrEmpty(kVelLog), "session result: ");
  ASSERT_EQ(testkit::Run({InstalledProgram("trayctl"), "update"}).status, 0);
  ASSERT_TRUE(WaitUntil([&] { return Occurrences(FileOrEmpty(kVelLog), "session result: ") > sessions; }, 120s))
      << story();
  EXPECT_THAT(LoggedSince("pivex"), HasSubstr("Refused the definitions " + setText(dateO) +
                                              " in the incoming directory: not newer than the definitions in use, " +
                                              setText(dateA_)));
  expectKept("update session", dateA_);

  // dutool installs the newer set B; its pre-step refuses O on the way.
  drop();
  RunResult installed = testkit::Run({InstalledProgram("dutool"), "install", "-a", "/run/B"});
  EXPECT_EQ(installed.out, "DU_S_NEW_DEFS_INSTALLED\n") << installed.err;
  EXPECT_EQ(installed.err, "dutool: refused the definitions set " + setText(dateO) +
                               " in the incoming directory: not newer than the newest set " + setText(dateA_) + "\n");
  ASSERT_TRUE(producttest::AnnounceNewPatternFile());
  expectKept("install of a newer set", dateB_);

  EXPECT_EQ(Occurrences(producttest::DailyLog(), "refused the virus definitions"), 1u) << producttest::DailyLog();
}

}  // namespace
